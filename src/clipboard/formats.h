#pragma once

// What the clipboard back ends share: a read makes its items of the bytes each
// kind is fetched as, a write hands its items over kind by kind. A back end says
// only where a kind's bytes come from and which types carry it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/clipboard.h"
#include "wyq_common/compress/compress.h"

namespace clipboard {

// Largest item read from another client, as for received items.
inline constexpr size_t kMaxReadItem = wyq_common::compress::kMaxDecompressedSize;

// A failure other than an occupied clipboard.
AccessError other_error(std::string text);

// The bytes a type is served as, shared with the answers in progress that send them.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;
SharedBytes share(std::string_view s);
SharedBytes share(std::vector<uint8_t> v);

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

// Where a write's items go, one call an item; the back end keeps the first item of a type.
struct OfferSinks {
  std::function<void(const std::string&)> text;
  std::function<void(const std::string&)> html;
  std::function<void(const std::string&)> rtf;
  std::function<void(const std::string&)> svg;
  std::function<void(std::vector<uint8_t> png)> png;
  std::function<void(Special&)> special;
};

// The standard kinds come first, so that a special format cannot shadow them: the
// text-like items in the order given, then one picture (PNG bytes given by the
// peer as they came, else the first pixels encoded), then the special formats.
void offer_items(std::vector<ClipboardData>& items, const OfferSinks& to);

}  // namespace clipboard
