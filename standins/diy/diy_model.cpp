/*
 * Reads the items of the open personalisation package, with their pictures and selection, through
 * TCustomDiyClass, and writes each item's choice back as a Boolean into the choices file under the
 * configured Custom folder. WriteChoices checks every name before the first write, so one bad name
 * leaves the file untouched. A failed write returns false with the error text filled in.
 */
#include "diy/diy_model.h"

#include "core/app_config.h"
#include "core/sys_ini.h"
#include "platform/errors.h"
#include "tools/custom_diy_class.h"

namespace vlm::diy {

std::vector<TDiyItem> ReadItems(const tools::TCustomDiyClass& diy) {
  std::vector<TDiyItem> items;
  const int count = diy.ItemCount();
  // GetName takes a byte index: a package holds at most 256 items.
  for (int i = 0; i < count && i < 256; ++i) {
    TDiyItem item;
    // Pictures and selection are looked up by the section name, not by index.
    item.Name = diy.GetName(static_cast<uint8_t>(i));
    item.Images = diy.GetImgs(item.Name);
    item.Chosen = diy.GetSelected(item.Name);
    items.push_back(std::move(item));
  }
  return items;
}

bool WriteChoices(const core::TAppConfig& config, const std::vector<TDiyItem>& items, std::string& error) {
  for (const auto& item : items) {
    const auto& n = item.Name;
    // Every name is checked before anything is written. For example, "a=b" or ";x" fails here and
    // the file stays as it was.
    if (n.empty() || n.find('=') != std::string::npos || n.front() == ';' || n.front() == '[') {
      error = "\"" + n + "\" cannot be a key of the choices file";
      return false;
    }
  }
  const std::string file = config.CustomDir + std::string(tools::kChoicesFile);
  try {
    // Items are written one call at a time, so a write that fails part way leaves the earlier
    // items already saved.
    for (const auto& item : items)
      if (!core::IniWriteValue(file, tools::kChoicesSection, item.Name, core::TValueKind::Boolean,
                               core::TVariant(item.Chosen))) {
        error = "Cannot write " + file + " (error " + std::to_string(platform::LastError()) + ")";
        return false;
      }
  } catch (const core::EIniWriteError& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace vlm::diy
