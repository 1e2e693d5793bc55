#include "http/handler.h"

#include <algorithm>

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
  for (size_t i = 0; i < spans_.size(); ++i)
    if (Field f = field(i); equalFold(f.name, name)) return f.value;
  return {};
}

bool Header::has(std::string_view name) const {
  for (size_t i = 0; i < spans_.size(); ++i)
    if (equalFold(field(i).name, name)) return true;
  return false;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < spans_.size(); ++i)
    if (Field f = field(i); equalFold(f.name, name)) out.push_back(f.value);
  return out;
}

void Header::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  // `name` or `value` may lie in this store: grow it into a new one, so both stay readable while
  // they are copied.
  size_t need = bytes_.size() + name.size() + value.size();
  if (need > bytes_.capacity()) {
    std::string grown;
    grown.reserve(std::max(need, 2 * bytes_.capacity()));
    grown.append(bytes_).append(name).append(value);
    bytes_.swap(grown);
  } else {
    bytes_.append(name).append(value);
  }
  uint32_t nameOffset = uint32_t(need - name.size() - value.size());
  spans_.push_back(Span{nameOffset, uint32_t(name.size()), uint32_t(nameOffset + name.size()),
                        uint32_t(value.size())});
}

void Header::remove(std::string_view name) {
  std::erase_if(spans_, [&](const Span& s) {
    return equalFold(std::string_view(bytes_.data() + s.nameOffset, s.nameSize), name);
  });
  // The store keeps the removed texts: a value being set may still lie in it.
}

}  // namespace http
