// The statistics service's side of the request signature: decoding the
// form body the program posts and recomputing its "sign". Kept apart from
// the product on purpose, so that a test comparing both catches a fault in
// either.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::services {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of the signature: letters, digits and !$'()*-.@_ stay,
// a space becomes "+", every other byte "%xx" in lower-case hex.
std::string SignEncode(std::string_view text);

// Splits an application/x-www-form-urlencoded body into its fields in
// order ("+" is a space, "%xx" a byte). Empty when the body is malformed
// (a bad escape or a field without "=").
std::optional<FormFields> ParseForm(std::string_view body);

// The lower-case hex SHA-1 over the fields plus "token", sorted by name
// case-insensitively, each name and value trimmed and encoded, joined by
// "&". A field named "sign" is left out.
std::string ComputeSign(const FormFields& fields, const std::string& token);

}  // namespace vlm::services
