#include "ipc/data.h"

namespace ipc {

Data::Data() = default;
Data::Data(const Data&) = default;
Data::Data(Data&&) noexcept = default;
Data& Data::operator=(const Data&) = default;
Data& Data::operator=(Data&&) noexcept = default;
Data::~Data() = default;
bool Data::operator==(const Data&) const = default;

std::string_view Data::variant_name() const {
  return std::visit([](const auto& a) { return std::decay_t<decltype(a)>::tag; }, value);
}

}  // namespace ipc
