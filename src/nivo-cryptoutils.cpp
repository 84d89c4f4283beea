#include "nivo-stringutils.h"

namespace veltrano {
namespace nivo {

std::vector<std::string> StringUtils::split(const std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) return {text};
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t p = text.find(delimiter); p != std::string::npos;
       p = text.find(delimiter, start)) {
    fields.emplace_back(text, start, p - start);
    start = p + delimiter.size();
  }
  fields.emplace_back(text, start);
  return fields;
}

}  // namespace nivo
}  // namespace veltrano
