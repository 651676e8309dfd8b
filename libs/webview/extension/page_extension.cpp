// The framework's part inside WebKit's web process: takes a window's batch of
// channel messages in one shared memory arena and hands it to the page's bridge
// in one call. Binary messages are copied into one JavaScript buffer kept for the
// next batches: the web process refuses ArrayBuffers over outside memory (its
// gigacage), and a fresh buffer per message costs its pages, their zeroing and a
// JavaScript value made from here, which together were most of a frame's delivery.
//
// Threads: everything runs on the web process's main thread, the batches of the
// application's socket too (a watch on the main context).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include "batch.h"

namespace {

constexpr std::string_view kOrigin = "app://localhost";
constexpr const char* kFrameKey = "webview-main-frame";
constexpr const char* kApiKey = "webview-bridge";

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// The application's two arenas of a window, mapped once and kept while they
// keep their size (on the page's object, gone with it).
struct Arenas {
  struct Map {
    dev_t dev = 0;
    ino_t ino = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  Map maps[2];
  int next = 0;
  ~Arenas() {
    for (auto& m : maps)
      if (m.data) munmap(const_cast<uint8_t*>(m.data), m.size);
  }
  const uint8_t* map(int fd, const struct stat& st) {
    for (auto& m : maps)
      if (m.data && m.dev == st.st_dev && m.ino == st.st_ino && m.size == size_t(st.st_size)) return m.data;
    Map& m = maps[next];
    next ^= 1;
    if (m.data) munmap(const_cast<uint8_t*>(m.data), m.size);
    m = {};
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    m = {st.st_dev, st.st_ino, static_cast<const uint8_t*>(p), size_t(st.st_size)};
    return m.data;
  }
};
constexpr const char* kArenasKey = "webview-arenas";

// The current document's buffers for a batch: its binary payloads, and per
// message four numbers (channel, kind, offset in the payloads, length). Kept
// while they are large enough, up to a cap; a larger batch gets its own.
struct Scratch {
  JSCValue* data = nullptr;
  JSCValue* meta = nullptr;
  size_t data_size = 0, meta_size = 0;
  bool busy = false;  // a batch is with the page: one that comes meanwhile gets its own
  ~Scratch() {
    if (data) g_object_unref(data);
    if (meta) g_object_unref(meta);
  }
};
constexpr const char* kScratchKey = "webview-scratch";
constexpr size_t kScratchKeep = size_t(64) << 20;

// A typed array of at least `need` elements: the kept one, a grown kept one, or
// (beyond the cap, or a cap of 0) one for this batch only. Null when JavaScript
// has no memory for it.
JSCValue* scratch_array(JSCContext* context, JSCValue*& kept, size_t& kept_size, JSCTypedArrayType type,
                        size_t need, size_t cap) {
  if (cap == 0 || need > cap) return jsc_value_new_typed_array(context, type, std::max<size_t>(need, 1));
  if (kept && kept_size >= need) return g_object_ref(kept);
  const size_t size = std::min(cap, std::max({need, kept_size * 2, size_t(4096)}));
  JSCValue* fresh = jsc_value_new_typed_array(context, type, size);
  if (!fresh) return nullptr;
  if (kept) g_object_unref(kept);
  kept = g_object_ref(fresh);
  kept_size = size;
  return fresh;
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// An arena sealed against shrinking cannot be cut short under the mapping (no SIGBUS).
bool sealed(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

// The arena's bytes, mapped for the page; none for an arena that may shrink or is short.
const uint8_t* map_arena(WebKitWebPage* page, int fd, uint64_t length, struct stat& st) {
  if (fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) < length || !sealed(fd)) {
    g_warning("webview extension: an arena that may shrink, or is too short, was refused");
    return nullptr;
  }
  if (length == 0) return nullptr;
  auto* arenas = static_cast<Arenas*>(g_object_get_data(G_OBJECT(page), kArenasKey));
  if (!arenas) {
    arenas = new Arenas;
    g_object_set_data_full(G_OBJECT(page), kArenasKey, arenas, [](gpointer a) { delete static_cast<Arenas*>(a); });
  }
  const uint8_t* bytes = arenas->map(fd, st);
  if (!bytes) g_warning("webview extension: cannot map an arena of %jd bytes", intmax_t(st.st_size));
  return bytes;
}

// The bridge of the current document, looked up once per document; none when the page has none.
JSCValue* page_bridge(WebKitWebPage* page, JSCContext* context) {
  auto* api = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kApiKey));
  if (api) return api;
  JSCValue* found = jsc_context_evaluate(context, "window.__webview", -1);
  if (!jsc_value_is_object(found)) {
    g_object_unref(found);
    return nullptr;
  }
  g_object_set_data_full(G_OBJECT(page), kApiKey, found, g_object_unref);
  return found;
}

Scratch& page_scratch(WebKitWebPage* page) {
  auto* scratch = static_cast<Scratch*>(g_object_get_data(G_OBJECT(page), kScratchKey));
  if (!scratch) {
    scratch = new Scratch;
    g_object_set_data_full(G_OBJECT(page), kScratchKey, scratch, [](gpointer p) { delete static_cast<Scratch*>(p); });
  }
  return *scratch;
}

using Records = std::vector<webview::batch::Record>;

// The records [first, end) of one document: four numbers each in `meta`, the binary
// payloads one after another in `data`, and the JSON ones as values.
JSCValue* fill_run(JSCContext* context, const Records& records, size_t first, size_t end, const uint8_t* bytes,
                   uint8_t* data, double* meta) {
  GPtrArray* json = g_ptr_array_new_with_free_func(g_object_unref);
  size_t at = 0;
  for (size_t i = first, k = 0; i < end; ++i, ++k) {
    const auto& r = records[i];
    meta[4 * k] = double(r.channel);
    meta[4 * k + 1] = double(uint32_t(r.kind));
    meta[4 * k + 2] = double(at);
    meta[4 * k + 3] = double(r.length);
    if (r.kind == webview::batch::Kind::Json) {
      std::string text(reinterpret_cast<const char*>(bytes + r.offset), r.length);
      JSCValue* v = jsc_value_new_from_json(context, text.c_str());
      g_ptr_array_add(json, v ? v : jsc_value_new_null(context));
    } else {
      if (r.length > 0) std::memcpy(data + at, bytes + r.offset, r.length);
      at += r.length;
    }
  }
  JSCValue* texts = jsc_value_new_array_from_garray(context, json);
  g_ptr_array_unref(json);
  return texts;
}

// One call of the bridge for the records [first, end) of one document.
void deliver_run(JSCContext* context, JSCValue* api, Scratch& scratch, const Records& records, size_t first,
                 size_t end, const uint8_t* bytes, const std::string& doc) {
  size_t total = 0;
  for (size_t i = first; i < end; ++i)
    if (records[i].kind == webview::batch::Kind::Bytes) total += records[i].length;
  const size_t count = end - first;
  const size_t keep = scratch.busy ? 0 : kScratchKeep;
  JSCValue* data = scratch_array(context, scratch.data, scratch.data_size, JSC_TYPED_ARRAY_UINT8, total, keep);
  JSCValue* meta = scratch_array(context, scratch.meta, scratch.meta_size, JSC_TYPED_ARRAY_FLOAT64, count * 4, keep / 8);
  gsize data_len = 0, meta_len = 0;
  auto* to = data ? static_cast<uint8_t*>(jsc_value_typed_array_get_data(data, &data_len)) : nullptr;
  auto* m = meta ? static_cast<double*>(jsc_value_typed_array_get_data(meta, &meta_len)) : nullptr;
  if (!to || !m || data_len < total || meta_len < count * 4) {
    g_warning("webview extension: no memory for a batch of %zu messages, %zu bytes", count, total);
    if (data) g_object_unref(data);
    if (meta) g_object_unref(meta);
    jsc_context_clear_exception(context);
    return;
  }
  JSCValue* texts = fill_run(context, records, first, end, bytes, to, m);
  const bool was_busy = std::exchange(scratch.busy, true);
  JSCValue* result = jsc_value_object_invoke_method(api, "__batch", G_TYPE_STRING, doc.c_str(), G_TYPE_UINT,
                                                    guint(count), JSC_TYPE_VALUE, meta, JSC_TYPE_VALUE, data,
                                                    JSC_TYPE_VALUE, texts, G_TYPE_NONE);
  scratch.busy = was_busy;
  if (result) g_object_unref(result);
  g_object_unref(texts);
  g_object_unref(data);
  g_object_unref(meta);
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("webview extension: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
}

void deliver(WebKitWebPage* page, int fd, const std::vector<std::string>& docs, uint64_t length) {
  if (!is_app_uri(webkit_web_page_get_uri(page))) return;
  struct stat st {};
  const uint8_t* bytes = map_arena(page, fd, length, st);
  if (!bytes) return;
  auto records = webview::batch::parse({bytes, size_t(length)}, uint32_t(docs.size()));
  if (!records) {
    g_warning("webview extension: a malformed block was dropped");
    return;
  }
  // The page's main frame, as the default world last cleared its window.
  auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kFrameKey));
  if (!frame) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* api = page_bridge(page, context);
  if (!api) {
    g_object_unref(context);
    return;
  }
  Scratch& scratch = page_scratch(page);
  // One call per run of records of one document; the bridge drops another document's.
  size_t i = 0;
  while (i < records->size()) {
    const uint32_t doc = (*records)[i].doc;
    size_t end = i;
    while (end < records->size() && (*records)[end].doc == doc) ++end;
    deliver_run(context, api, scratch, *records, i, end, bytes, docs[doc]);
    i = end;
  }
  g_object_unref(context);
}

// The page's end of the application's socket for batches (see batch.h); gone with the page.
struct Doorbell {
  int fd = -1;
  guint watch = 0;
  ~Doorbell() {
    if (watch) g_source_remove(watch);
    if (fd >= 0) close(fd);
  }
};
constexpr const char* kDoorbellKey = "webview-doorbell";

// One batch from the socket; false when the application's end is gone.
bool ring(WebKitWebPage* page, int socket) {
  static std::vector<uint8_t> data(webview::batch::kRingMax + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io{data.data(), data.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < fds; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fd < 0) {
        fd = got;
      } else {
        close(got);
      }
    }
  }
  const auto head = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0
                        ? webview::batch::parse_ring({data.data(), size_t(n)})
                        : std::nullopt;
  if (fd >= 0 && head) {
    deliver(page, fd, head->docs, head->length);
  } else {
    g_warning("webview extension: a malformed batch was dropped");
  }
  if (fd >= 0) close(fd);
  // The answer lets the application send its next batch, also after a dropped one.
  const int64_t at = monotonic_ns();
  return send(socket, &at, sizeof at, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof at);
}

void take_doorbell(WebKitWebPage* page, int fd) {
  auto* d = new Doorbell;
  d->fd = fd;
  // A new socket replaces the old one (the application offers one per page it sees).
  g_object_set_data_full(G_OBJECT(page), kDoorbellKey, d, [](gpointer p) { delete static_cast<Doorbell*>(p); });
  d->watch = g_unix_fd_add(
      fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](int socket, GIOCondition cond, gpointer data) -> gboolean {
        auto* page = static_cast<WebKitWebPage*>(data);
        if ((cond & G_IO_IN) && ring(page, socket)) return G_SOURCE_CONTINUE;
        // Gone: the source ends here, its record with it.
        if (auto* d = static_cast<Doorbell*>(g_object_get_data(G_OBJECT(page), kDoorbellKey))) d->watch = 0;
        g_object_set_data(G_OBJECT(page), kDoorbellKey, nullptr);
        return G_SOURCE_REMOVE;
      },
      page);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  const bool batch = std::strcmp(name, webview::batch::kMessage) == 0;
  if (!batch && std::strcmp(name, webview::batch::kDoorbell) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!batch) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(h)")) && fds) {
      gint32 index = -1;
      g_variant_get(params, "(h)", &index);
      if (int fd = g_unix_fd_list_get(fds, index, nullptr); fd >= 0) take_doorbell(page, fd);
    }
    webkit_user_message_send_reply(message, webkit_user_message_new(webview::batch::kDoorbell, nullptr));
    return TRUE;
  }
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(asht)")) && fds) {
    GVariant* docs_variant = nullptr;
    gint32 index = -1;
    guint64 length = 0;
    g_variant_get(params, "(@asht)", &docs_variant, &index, &length);
    std::vector<std::string> docs;
    GVariantIter iter;
    const char* d = nullptr;
    g_variant_iter_init(&iter, docs_variant);
    while (g_variant_iter_next(&iter, "&s", &d)) docs.emplace_back(d);
    g_variant_unref(docs_variant);
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    if (fd >= 0) {
      deliver(page, fd, docs, length);
      close(fd);
    }
  }
  // The reply tells the application when the page had the batch: it sends the next one then.
  webkit_user_message_send_reply(
      message, webkit_user_message_new(webview::batch::kMessage, g_variant_new("(x)", gint64(monotonic_ns()))));
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
                   }),
                   nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(+[](WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
                     if (!webkit_frame_is_main_frame(frame)) return;
                     g_object_set_data_full(G_OBJECT(page), kFrameKey, g_object_ref(frame), g_object_unref);
                     g_object_set_data(G_OBJECT(page), kApiKey, nullptr);
                     g_object_set_data(G_OBJECT(page), kScratchKey, nullptr);
                   }),
                   nullptr);
}
