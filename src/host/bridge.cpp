/*
 * Reads the messages a page's bridge script posts and answers calls through a one-shot Responder
 * and channel sinks. It also builds the script text that carries replies, events and channel
 * messages back to the page. PageRouter keeps a document number and a ready flag for each window
 * label. Events wait in a bounded queue until the page announces itself, while replies and channel
 * messages reach only the document that made the call and are otherwise dropped. Each delivery is
 * posted to the backend's main thread and runs with the router's mutex held.
 */
#include "host/bridge.h"

#include <array>
#include <utility>

#include "util/base64.h"

namespace kv::host {
namespace {

using ojson = nlohmann::ordered_json;

std::string compact(const ojson& value) {
  return json::dump_compact(value);
}

// The repeated keys inside "/args", re-rooted at the arguments themselves.
std::vector<std::string> repeats_under_args(const std::vector<std::string>& repeated) {
  constexpr std::string_view kArgs = "/args";
  std::vector<std::string> out;
  for (const std::string& pointer : repeated) {
    // "/args/name" becomes "/name"; "/args" itself and keys such as "/argsx" are left out.
    if (pointer.starts_with(kArgs) && pointer.size() > kArgs.size() && pointer[kArgs.size()] == '/')
      out.push_back(pointer.substr(kArgs.size()));
  }
  return out;
}

// The id and command of a call whose full text the strict reader refused: every array or object
// inside the message is skipped unread, so no depth of the arguments matters here.
std::optional<PageRequest> read_call_envelope(std::string_view text) {
  const auto skip_containers = [](int depth, ojson::parse_event_t event, ojson&) {
    const bool opens =
        event == ojson::parse_event_t::object_start || event == ojson::parse_event_t::array_start;
    // Returning false for a container below the top level discards it, so only the top-level
    // object and its scalar members are kept.
    return !(opens && depth > 0);
  };
  // With exceptions off, unparsable text gives a discarded value, which fails the is_object check
  // below.
  const ojson message = ojson::parse(text, skip_containers, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  auto kind = message.find("kind");
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (kind == message.end() || *kind != "invoke" || id == message.end() ||
      !id->is_number_unsigned() || cmd == message.end() || !cmd->is_string()) {
    return std::nullopt;
  }
  PageRequest request;
  request.kind = PageRequest::Kind::invoke;
  request.id = id->get<std::uint64_t>();
  request.command = cmd->get<std::string>();
  // The arguments are left empty; the caller records why they could not be read.
  request.args.value = ojson::object();
  return request;
}

}  // namespace

Responder::Responder(Deliver deliver) : deliver_(std::move(deliver)) {}

Responder::~Responder() {
  // A responder dropped without an answer still settles the call, as a rejection with
  // kUnansweredText, so the page's promise does not stay pending.
  if (!answered_.load()) complete(false, compact(ojson(std::string(kUnansweredText))));
}

bool Responder::resolve(const ojson& value) {
  return complete(true, compact(value));
}

bool Responder::reject(std::string_view text) {
  return complete(false, compact(ojson(std::string(text))));
}

bool Responder::reject_value(const ojson& error) {
  return complete(false, compact(error));
}

bool Responder::complete(bool ok, std::string json) {
  // The atomic exchange lets only the first of resolve, reject, reject_value or the destructor
  // deliver, even across threads; later calls return false.
  if (answered_.exchange(true)) return false;
  // Without a deliver function the call still counts as answered.
  if (deliver_) deliver_(ok, std::move(json));
  return true;
}

void Channel::send(const ojson& message) const {
  // A channel without a sink drops its messages.
  if (send_) send_(id_, compact(message));
}

Result<Channel> Invocation::channel(std::string_view key) const {
  const ojson& value = args.value;
  const std::string marker(kChannelMarker);
  if (value.is_object()) {
    auto found = value.find(std::string(key));
    // Example: args {"progress": {<kChannelMarker>: 7}} with key "progress" gives a channel with
    // id 7 that sends through channel_sink.
    if (found != value.end() && found->is_object()) {
      auto id = found->find(marker);
      if (id != found->end() && id->is_number_unsigned()) {
        return Channel(id->get<std::uint64_t>(), channel_sink);
      }
    }
  }
  return fail("command " + command + " expected a channel for key " + std::string(key));
}

Result<PageRequest> parse_page_message(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) {
    std::string error = "unreadable bridge message: " + document.error();
    // When the whole message fails strict parsing but its id and command can still be read, the
    // call is returned with args_error set, so it can be rejected by id instead of being left
    // open.
    if (auto call = read_call_envelope(text)) {
      call->args_error = std::move(error);
      return std::move(*call);
    }
    return fail(std::move(error));
  }
  const ojson& message = document->value;
  if (!message.is_object()) return fail("unreadable bridge message: not an object");
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return fail("unreadable bridge message: no kind");
  }
  PageRequest request;
  if (*kind == "ready") {
    request.kind = PageRequest::Kind::ready;
    return request;
  }
  if (*kind != "invoke") return fail("unreadable bridge message: unknown kind");
  request.kind = PageRequest::Kind::invoke;
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() ||
      !cmd->is_string()) {
    return fail("unreadable bridge message: a call needs an id and a command name");
  }
  request.id = id->get<std::uint64_t>();
  request.command = cmd->get<std::string>();
  // A "raw" member carries the arguments as base64 bytes; any "args" member is then ignored and
  // args stays an empty object.
  if (auto raw = message.find("raw"); raw != message.end()) {
    // The call is known by now: unreadable bytes are its error, not a reason to leave it open.
    request.args.value = ojson::object();
    if (!raw->is_string()) {
      request.args_error = "unreadable bridge message: bytes must be base64 text";
      return request;
    }
    auto bytes = decode_base64(raw->get_ref<const std::string&>());
    if (!bytes) {
      request.args_error = "unreadable bridge message: the bytes are not valid base64";
      return request;
    }
    request.raw_args = std::move(*bytes);
    return request;
  }
  auto args = message.find("args");
  request.args.value = args == message.end() ? ojson::object() : *args;
  // Pointers to keys that appear twice are kept, re-rooted at the arguments, for command code that
  // has to refuse them.
  request.args.repeated_keys = repeats_under_args(document->repeated_keys);
  return request;
}

std::string bridge_script_with_sender_key(std::string_view key) {
  constexpr std::string_view kDeclaration = "const senderKey = '';";
  std::string script(bridge_script());
  const std::size_t at = script.find(kDeclaration);
  // If the declaration is not found, the script is returned unchanged and carries no key.
  if (at == std::string::npos) return script;
  // The key is placed in a JSON string, which is a JavaScript string literal too.
  script.replace(at, kDeclaration.size(),
                 "const senderKey = " + compact(ojson(std::string(key))) + ";");
  return script;
}

std::optional<std::string_view> strip_sender_key(std::string_view message, std::string_view key) {
  // An empty key never matches, so no message passes when no key was set.
  if (key.empty() || !message.starts_with(key)) return std::nullopt;
  message.remove_prefix(key.size());
  return message;
}

std::string render_page_script(const PageMessage& message) {
  std::string call;
  switch (message.kind) {
    case PageMessage::Kind::reply:
      // Example: reply id 5, ok, json "null" renders as
      // "window.__KARVESSA__&&window.__KARVESSA__._settle(5,true,null);"; the && guard makes it do
      // nothing on a page without the bridge.
      call = "_settle(" + std::to_string(message.id) + (message.ok ? ",true," : ",false,") +
             message.json + ")";
      break;
    case PageMessage::Kind::event:
      // The event name is encoded as a JSON string, so quotes in it stay inside the literal;
      // message.json is inserted as it stands.
      call = "_event(" + compact(ojson(message.name)) + "," + message.json + ")";
      break;
    case PageMessage::Kind::channel:
      call = "_channel(" + std::to_string(message.id) + "," + message.json + ")";
      break;
  }
  return "window.__KARVESSA__&&window.__KARVESSA__." + call + ";";
}

std::string invoke_message_text(std::uint64_t id, std::string_view command, const ojson& args) {
  ojson message = {{"kind", "invoke"}, {"id", id}, {"cmd", std::string(command)}, {"args", args}};
  return compact(message);
}

PageRouter::PageRouter(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

void PageRouter::detach() {
  // The backend is moved into a local that is declared before the lock, so it is destroyed after
  // the mutex is released.
  std::shared_ptr<Backend> backend;
  std::lock_guard lock(mutex_);
  backend.swap(backend_);
  pages_.clear();
  early_events_.clear();
}

void PageRouter::add_page(std::string_view label) {
  std::lock_guard lock(mutex_);
  Page page;
  // Every add, including a re-add of the same label, gets a fresh document number.
  page.document = next_document_++;
  // A window created later starts with a copy of the events emitted before any window existed;
  // they go out once it reports ready.
  page.pending = early_events_;
  pages_.insert_or_assign(std::string(label), std::move(page));
  // From here on, emit_all delivers to the known pages instead of buffering.
  any_page_seen_ = true;
}

void PageRouter::page_ready(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(label);
  // A ready signal for an unknown label, or one arriving after detach, is ignored.
  if (page == pages_.end() || !backend_) return;
  page->second.ready = true;
  // Queued events are flushed in the order they were emitted.
  for (const PageMessage& event : page->second.pending) backend_->post_to_page(label, event);
  page->second.pending.clear();
}

void PageRouter::page_reset(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(label);
  if (page == pages_.end()) return;
  page->second.ready = false;
  // A new document number makes replies and channel messages meant for the old page fail the check
  // in deliver_to_document; queued events are kept for the new page.
  page->second.document = next_document_++;
}

void PageRouter::remove_page(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto page = pages_.find(label); page != pages_.end()) pages_.erase(page);
}

std::uint64_t PageRouter::document(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(label);
  // Gives 0 when there is no such page.
  return page == pages_.end() ? 0 : page->second.document;
}

bool PageRouter::has_page(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return pages_.contains(label);
}

void PageRouter::emit_all(std::string_view event, std::string payload_json) {
  PageMessage message{PageMessage::Kind::event, 0, true, std::string(event),
                      std::move(payload_json)};
  post([message = std::move(message)](PageRouter& router) {
    std::lock_guard lock(router.mutex_);
    if (!router.any_page_seen_) {
      // No window yet: every window created later receives it.
      if (router.early_events_.size() >= kMaxPendingEvents) router.early_events_.pop_front();
      router.early_events_.push_back(message);
      return;
    }
    for (const auto& [label, page] : router.pages_) router.deliver_event(label, message);
  });
}

Status PageRouter::emit_to(std::string_view label, std::string_view event,
                           std::string payload_json) {
  // The label is checked now so the caller gets an error at once; if the page is gone by the time
  // the task runs, deliver_event drops the message.
  if (!has_page(label)) return fail("window " + std::string(label) + " not found");
  PageMessage message{PageMessage::Kind::event, 0, true, std::string(event),
                      std::move(payload_json)};
  post([label = std::string(label), message = std::move(message)](PageRouter& router) {
    std::lock_guard lock(router.mutex_);
    router.deliver_event(label, message);
  });
  return {};
}

void PageRouter::reply(std::string_view label, std::uint64_t document, std::uint64_t call_id,
                       bool ok, std::string json) {
  PageMessage message{PageMessage::Kind::reply, call_id, ok, {}, std::move(json)};
  post([label = std::string(label), document, message = std::move(message)](PageRouter& router) {
    std::lock_guard lock(router.mutex_);
    // The document captured at call time ties the reply to the page that made the call.
    router.deliver_to_document(label, document, message);
  });
}

void PageRouter::channel_message(std::string_view label, std::uint64_t document,
                                 std::uint64_t channel_id, std::string json) {
  PageMessage message{PageMessage::Kind::channel, channel_id, true, {}, std::move(json)};
  post([label = std::string(label), document, message = std::move(message)](PageRouter& router) {
    std::lock_guard lock(router.mutex_);
    router.deliver_to_document(label, document, message);
  });
}

// With mutex_ held.
void PageRouter::deliver_event(const std::string& label, const PageMessage& event) {
  auto page = pages_.find(label);
  if (page == pages_.end() || !backend_) return;
  // Events for a page that has not announced itself are queued rather than lost.
  if (!page->second.ready) {
    queue(page->second, event);
    return;
  }
  backend_->post_to_page(label, event);
}

// With mutex_ held.
void PageRouter::deliver_to_document(const std::string& label, std::uint64_t document,
                                     const PageMessage& message) {
  auto page = pages_.find(label);
  // Unlike events, replies and channel messages are never queued: a page that is not ready, or a
  // newer document, simply does not receive them.
  if (page == pages_.end() || page->second.document != document || !page->second.ready ||
      !backend_) {
    return;
  }
  backend_->post_to_page(label, message);
}

void PageRouter::queue(Page& page, const PageMessage& event) {
  // Same bound as the early buffer: at kMaxPendingEvents the oldest queued event is dropped first.
  if (page.pending.size() >= kMaxPendingEvents) page.pending.pop_front();
  page.pending.push_back(event);
}

void PageRouter::post(std::function<void(PageRouter&)> task) {
  // The router may go away before the task runs (the application ended): then it does nothing.
  std::weak_ptr<PageRouter> weak = weak_from_this();
  std::lock_guard lock(mutex_);
  // After detach nothing is posted, so calls made later are silently dropped.
  if (!backend_) return;
  backend_->main_thread().post([weak, task = std::move(task)] {
    if (auto router = weak.lock()) task(*router);
  });
}

}  // namespace kv::host
