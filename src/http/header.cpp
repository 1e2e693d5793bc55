#include "http/handler.h"

namespace http {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string_view Header::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.name, name)) return f.value;
  return {};
}

bool Header::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.name, name)) return true;
  return false;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equalFold(f.name, name)) out.push_back(f.value);
  return out;
}

void Header::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Header::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.name, name); });
}

}  // namespace http
