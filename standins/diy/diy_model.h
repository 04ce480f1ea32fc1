// What the personalisation editor shows and saves: the items of the open
// personalisation package (one per section of its Config.ini, in file
// order), whether the user's choices file selects each, and writing the
// choices back into Custom\MYSET in the form the program reads them.
#pragma once
#include <string>
#include <vector>

namespace vlm::core {
class TAppConfig;
}
namespace vlm::tools {
class TCustomDiyClass;
}

namespace vlm::diy {

struct TDiyItem {
  std::string Name;                 // the section name, shown as the item's label
  std::vector<std::string> Images;  // its pictures ("img")
  bool Chosen = false;
};

// The items of `diy`'s open resources with the choices as the program reads
// them (Custom\MYSET, else the per-user MYSET; unchosen when neither exists).
std::vector<TDiyItem> ReadItems(const tools::TCustomDiyClass& diy);

// Writes one Boolean per item into section "Velmorin" of Custom\MYSET,
// keeping the file's other lines. A name that cannot be a key (empty, with
// "=", or starting with ";" or "[") fails before anything is written.
bool WriteChoices(const core::TAppConfig& config, const std::vector<TDiyItem>& items, std::string& error);

}  // namespace vlm::diy
