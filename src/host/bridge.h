// The call protocol between the page and the native side.
//
// The page talks through window.__KARVESSA__ (host/bridge.js, injected into every page of the
// application's origin before the page's own scripts run). Each message it posts is one JSON
// text:
//   {"kind":"ready"}                                      the bridge exists in a new document
//   {"kind":"invoke","id":7,"cmd":"vpn_connect","args":{...}}
//   {"kind":"invoke","id":8,"cmd":"...","raw":"<base64>"} the arguments were bytes, not JSON
// The native side answers by running script in the page (render_page_script): the call's reply
// (resolve or reject, exactly once), events by name with a JSON payload, and channel messages.
// Replies and payloads are compact JSON.
//
// PageRouter keeps the order of what goes to each page and holds events back until the page
// has announced itself, so that nothing is lost while a page loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/backend.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace kv::host {

class App;

// The name under which the page posts its messages (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandlerName = "karvessa";
// The key by which a channel argument is marked: {"__KARVESSA_CHANNEL__": <id>}.
inline constexpr std::string_view kChannelMarker = "__KARVESSA_CHANNEL__";
inline constexpr std::string_view kUnansweredText = "the command ended without an answer";

// Completes one call of the page. Only the first completion counts; later ones are ignored and
// give false. Any thread may complete it; the reply is carried to the main thread. A responder
// dropped without an answer rejects the call with kUnansweredText, so no call of the page is
// left waiting for good.
class Responder {
 public:
  // Receives the outcome once: ok (resolve) or not (reject), and the value as compact JSON.
  using Deliver = std::function<void(bool ok, std::string json)>;

  explicit Responder(Deliver deliver);
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  bool resolve(const nlohmann::ordered_json& value);
  // Rejects with the text as a JSON string: the value the page's call rejects with.
  bool reject(std::string_view text);
  bool reject_value(const nlohmann::ordered_json& error);
  bool answered() const { return answered_.load(); }

 private:
  bool complete(bool ok, std::string json);

  std::atomic<bool> answered_{false};
  Deliver deliver_;
};

using ResponderPtr = std::shared_ptr<Responder>;

// A channel the page handed over as an argument; messages reach its onmessage in order. Sending
// never blocks; messages for a page that has gone away are dropped.
class Channel {
 public:
  using Send = std::function<void(std::uint64_t id, std::string json)>;
  Channel(std::uint64_t id, Send send) : id_(id), send_(std::move(send)) {}
  void send(const nlohmann::ordered_json& message) const;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
  Send send_;
};

// One call of the page, as a handler receives it.
struct Invocation {
  std::string command;
  // The JSON arguments; an empty object when the page gave none or gave bytes.
  json::StrictDocument args;
  // Set when the page passed bytes (an ArrayBuffer or typed array) instead of JSON.
  std::optional<std::string> raw_args;
  std::string window_label;
  bool from_app_origin = true;
  // The application the call came to; set for every call that reaches a handler.
  App* app = nullptr;
  // Carries channel messages back to the calling page.
  Channel::Send channel_sink;

  // The channel passed under `key`; fails when the argument is not a channel.
  Result<Channel> channel(std::string_view key) const;
};

// A message of the page, read.
struct PageRequest {
  enum class Kind { ready, invoke };
  Kind kind = Kind::ready;
  std::uint64_t id = 0;
  std::string command;
  json::StrictDocument args;
  std::optional<std::string> raw_args;  // decoded bytes
  // Set when the call names its id and command but its arguments cannot be read (nested too
  // deeply, say): the call is answered with this error instead of being run.
  std::optional<std::string> args_error;
};

// Reads one message of the page; the error says what is wrong with it. A call whose arguments
// alone are unreadable is still a call (with `args_error`), so that the page gets an answer.
Result<PageRequest> parse_page_message(std::string_view text);

// The script that hands the message to the page's bridge.
std::string render_page_script(const PageMessage& message);

// The page-side calling code (host/bridge.js), to be injected at document start.
std::string_view bridge_script();

// The bridge script with its sender key filled in: a secret of the window, known only to the
// script injected into the page's main frame, that starts every message the script posts.
// Frames of the page other than the main frame (srcdoc, about: and sandboxed iframes) reach
// the same message handler but cannot know the key.
std::string bridge_script_with_sender_key(std::string_view key);
// The message without its sender key, or nothing when it does not start with the key.
std::optional<std::string_view> strip_sender_key(std::string_view message, std::string_view key);

// The message a page posts for a call: what the bridge script sends (used by the fake page).
std::string invoke_message_text(std::uint64_t id, std::string_view command,
                                const nlohmann::ordered_json& args);

// Sends replies, events and channel messages to the pages of the windows, in order, from any
// thread. A page receives events only after it has announced itself ("ready"); until then they
// wait, in order (at most kMaxPendingEvents per page: beyond that the oldest go). Replies and
// channel messages belong to the document that made the call and are dropped once that document
// has been replaced.
class PageRouter : public std::enable_shared_from_this<PageRouter> {
 public:
  static constexpr std::size_t kMaxPendingEvents = 1024;

  explicit PageRouter(std::shared_ptr<Backend> backend);

  // Lets go of the backend for good: from now on nothing is sent. Once it returns, no delivery
  // is under way either. Not on the main thread while a delivery runs there.
  void detach();

  // Main thread: a window's page exists (not ready yet), is ready, was reset, or is gone.
  void add_page(std::string_view label);
  void page_ready(std::string_view label);
  void page_reset(std::string_view label);
  void remove_page(std::string_view label);
  // The current document of the page (main thread); 0 when there is no such page.
  std::uint64_t document(std::string_view label) const;
  bool has_page(std::string_view label) const;

  // Any thread; never blocks. emit_to fails when there is no page of that label.
  void emit_all(std::string_view event, std::string payload_json);
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json);
  void reply(std::string_view label, std::uint64_t document, std::uint64_t call_id, bool ok,
             std::string json);
  void channel_message(std::string_view label, std::uint64_t document, std::uint64_t channel_id,
                       std::string json);

 private:
  struct Page {
    std::uint64_t document = 0;
    bool ready = false;
    std::deque<PageMessage> pending;
  };

  // Runs on the main thread.
  void deliver_event(const std::string& label, const PageMessage& event);
  void deliver_to_document(const std::string& label, std::uint64_t document,
                           const PageMessage& message);
  void queue(Page& page, const PageMessage& event);
  void post(std::function<void(PageRouter&)> task);

  // Guards everything below. The backend is called with it held, only to hand over a message
  // or to queue a task, which never waits.
  mutable std::mutex mutex_;
  std::shared_ptr<Backend> backend_;  // null once detached
  std::map<std::string, Page, std::less<>> pages_;
  // Events sent before any page existed; each page added later starts with them.
  std::deque<PageMessage> early_events_;
  bool any_page_seen_ = false;
  std::uint64_t next_document_ = 1;
};

}  // namespace kv::host
