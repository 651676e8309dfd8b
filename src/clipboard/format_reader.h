#pragma once

// What the back ends' reads share: the items made of the bytes each kind of a
// read is fetched as. A back end says only where a kind's bytes come from.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/clipboard.h"

namespace clipboard {

// The bytes of one type on offer (fetched once per read), or none: not on offer or empty.
using FetchedBytes = AccessResult<const std::optional<std::vector<uint8_t>>*>;

// Each type on offer fetched at most once per read, whichever kinds share it;
// `Type` is how the back end names a type (a MIME name, an atom).
template <class Type>
class FetchOnce {
 public:
  using Bytes = std::optional<std::vector<uint8_t>>;
  FetchOnce(std::function<bool(const Type&)> offered, std::function<AccessResult<Bytes>(const Type&)> pull)
      : offered_(std::move(offered)), pull_(std::move(pull)) {}

  FetchedBytes operator()(const Type& type) {
    static const Bytes none;
    if (!offered_(type)) return &none;
    auto it = fetched_.find(type);
    if (it == fetched_.end()) {
      auto r = pull_(type);
      if (!r) return std::unexpected(r.error());
      it = fetched_.emplace(type, std::move(*r)).first;
    }
    return &it->second;
  }

 private:
  std::function<bool(const Type&)> offered_;
  std::function<AccessResult<Bytes>(const Type&)> pull_;
  std::map<Type, Bytes> fetched_;
};

struct FormatSources {
  // The text of a Text, Html, Rtf or ImageSvg read, or none.
  std::function<AccessResult<std::optional<std::string>>(ReadFormat::Kind)> text;
  std::function<FetchedBytes()> png;
  // The bytes of a special format; none for a name the back end cannot offer.
  std::function<FetchedBytes(std::string_view name)> special;
};

// One item per requested kind, in the order asked; Empty where nothing is there.
// The first failure ends the read.
AccessResult<std::vector<ClipboardData>> read_formats(std::span<const ReadFormat> formats, const FormatSources& from);

}  // namespace clipboard
