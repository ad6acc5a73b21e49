// The exchange through WinHTTP, the platform's HTTP client: TLS and the certificate check come from the
// system (its certificate store), the bytes on the wire from WinHTTP, and every rule from http.cpp.
//
// WinHTTP is told as little as possible and kept from deciding anything itself: no proxy of its own (the
// proxy http.cpp decided on is passed as a named proxy, or none), no keep-alive, no redirects, no
// cookies. Each hop has a session of its own, so nothing is pooled between exchanges.
//
// Every call runs in WinHTTP's asynchronous mode, and the exchange waits for its completion itself, in
// slices, so that the time limit and the cancel signal end any wait within a moment: WinHTTP's own
// time-outs are set to the time left as well, but they are not relied upon (under Wine,
// WinHttpSetTimeouts alone never bounds the wait for the head; the receive-response time-out does).
// Abandoning a call means closing its request handle; what WinHTTP then still delivers for it goes to
// a completion record that the callback owns until the handle's last notification.
#include <windows.h>
// After windows.h, which they need.
#include <fmt/format.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/exchange.h"
#include "common/platform/net.h"
#include "common/sync/mutex.h"

namespace corvantis::http {

namespace {

using namespace std::chrono_literals;

// Texts in and out of WinHTTP's UTF-16 interface. WinHTTP turns the fields it sends into bytes itself,
// and the head it received into text: under Wine the first as UTF-8 and the second byte for byte
// through the system's code page (measured). So the request's fields go in as UTF-8 (well-formed UTF-8
// reaches the wire exactly, any other byte as U+FFFD) and the head comes back through the code page,
// its bytes as they arrived. Hosts, targets and methods are ASCII (url.h).
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The received head's text as the bytes that arrived.
std::string HeadBytes(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Windows documents 12175 for a certificate it rejects; Wine answers 12157 for the same.
constexpr DWORD kSecureFailure = 12175;   // ERROR_WINHTTP_SECURE_FAILURE
constexpr DWORD kSecureChannel = 12157;   // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT: Wine's time-out, where Windows says 12002

// What went wrong in `op`, as the shared rules expect it: a time-out and a rejected certificate alike on
// Windows and under Wine.
Error WinHttpError(std::string_view op, DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut)
    return Error("timed out", ErrorKind::kTimeout);
  std::string_view what;
  switch (code) {
    case kSecureFailure:
    case kSecureChannel:
      what = "certificate verify failed";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "cannot connect";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection was reset or closed";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "the server's response could not be read";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "the name could not be resolved";
      break;
    default:
      what = "failed";
  }
  return Error(fmt::format("{}: {} (WinHTTP error {})", op, what, code), ErrorKind::kGeneric,
               static_cast<int>(code));
}

Error LastError(std::string_view op) { return WinHttpError(op, GetLastError()); }

// What WinHTTP's callback hands to the exchange waiting for the call in flight, and the memory WinHTTP
// reads from and writes to while a call runs: a call the exchange abandons may still touch it after the
// exchange has ended.
struct Completion {
  std::string body;       // the request body WinHTTP sends from
  std::vector<char> buf;  // where WinHTTP puts the body it reads

  sync::Mutex mu;
  std::condition_variable cv;
  DWORD status GUARDED_BY(mu) = 0;  // the WINHTTP_CALLBACK_STATUS_... that ended the call; 0 while it runs
  DWORD error GUARDED_BY(mu) = 0;   // WinHTTP's error, for WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD bytes GUARDED_BY(mu) = 0;   // for ..._DATA_AVAILABLE and ..._READ_COMPLETE
};

// The request handle's context: the callback's own reference to the completion, dropped at the
// handle's closing, the last notification WinHTTP sends for it.
using CompletionRef = std::shared_ptr<Completion>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<CompletionRef*>(context);
  if (ref == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;
    return;
  }
  Completion& c = **ref;
  sync::MutexLock lock(c.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      c.bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    default:
      return;  // progress notifications
  }
  c.status = status;
  c.cv.notify_all();
}

class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

class WinHttpExchange : public HopExchange {
 public:
  explicit WinHttpExchange(const Hop& hop) : deadline_(hop.deadline), cancel_(hop.request.cancel) {}
  // The request handle closes first, then its connection and its session.
  ~WinHttpExchange() override = default;

  Status Start(const Hop& hop, Response& head);
  Status ReadBody(const Framing& framing, const Sink& sink) override;

 private:
  Status Open(const Hop& hop);
  std::wstring HeaderBlock(const Hop& hop) const;
  // Waits for the call in flight: ok once it completed, or why not (its error, the time limit, cancel).
  std::expected<DWORD, Error> Await(std::string_view op);
  Status Send(const Hop& hop, const std::wstring& fields);
  Status ReadHead(Response& head);
  DWORD Bytes();
  // The failure of the call that connects and sends, in the words of our own client where it has them.
  Error SendError(const Hop& hop, DWORD code) const;

  Deadline deadline_;
  const sync::Signal* cancel_;
  CompletionRef completion_ = std::make_shared<Completion>();
  Handle session_, connection_, request_;  // destroyed in reverse: request, connection, session
};

std::expected<DWORD, Error> WinHttpExchange::Await(std::string_view op) {
  sync::MutexLock lock(completion_->mu);
  for (;;) {
    if (completion_->status != 0) {
      const DWORD status = std::exchange(completion_->status, 0);
      if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return Fail(WinHttpError(op, completion_->error));
      return status;
    }
    if (cancel_ != nullptr && cancel_->Raised()) return Fail("cancelled", ErrorKind::kCancelled);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return Fail("timed out", ErrorKind::kTimeout);
    completion_->cv.wait_until(
        lock.Native(),
        cancel_ != nullptr ? std::min(deadline_, now + platform::TcpStream::kCancelSlice) : deadline_);
  }
}

Status WinHttpExchange::Open(const Hop& hop) {
  // The one proxy decided on, or none at all: WinHTTP looks for none of its own. It is named on the
  // hop's own session, where every WinHTTP (Wine's too) takes it.
  std::wstring proxyName;
  if (hop.proxy) {
    proxyName = Wide(hop.proxy->url.Authority());
    if (hop.proxy->url.defaultPort) proxyName += L":" + Wide(hop.proxy->url.port);
  }
  session_ = Handle(WinHttpOpen(
      nullptr, hop.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      hop.proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session_) return Fail(LastError("session"));
  // TLS 1.2 and later, as our own client allows; a WinHTTP that does not know 1.3 is asked for 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
      return Fail(LastError("TLS setup"));
  }

  const Url& peer = hop.url;
  connection_ = Handle(WinHttpConnect(session_.get(), Wide(peer.host).c_str(), peer.PortNumber(), 0));
  if (!connection_) return Fail(LastError("connect"));
  const DWORD flags = (peer.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  request_ = Handle(WinHttpOpenRequest(connection_.get(), Wide(hop.request.method).c_str(),
                                       Wide(peer.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_) return Fail(LastError("request"));

  // From here on every notification for the request goes to the callback, which holds the completion
  // until the handle's closing.
  auto* ref = new CompletionRef(completion_);
  auto context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    delete ref;
    return Fail(LastError("request"));
  }
  if (WinHttpSetStatusCallback(request_.get(), &OnStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const Error e = LastError("request");
    delete ref;  // no callback: nothing else will
    return Fail(e);
  }

  DWORD off = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off) ||
      !WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return Fail(LastError("request options"));
  }

  // WinHTTP's own limits, at the time left; the exchange enforces it as well (see the top of the file).
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  const int ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
  DWORD responseMs = static_cast<DWORD>(ms);
  if (!WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms) ||
      !WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs,
                        sizeof responseMs)) {
    return Fail(LastError("request options"));
  }
  return {};
}

// The request's fields as WinHTTP adds them: Host and Accept as our own client sends them, the
// caller's fields in order, and the proxy's credentials on a request that goes to it whole.
std::wstring WinHttpExchange::HeaderBlock(const Hop& hop) const {
  const Request& r = hop.request;
  std::string block;
  if (!HasHeader(r.headers, "Host")) block += "Host: " + hop.url.Authority() + "\r\n";
  if (hop.proxy && hop.url.scheme == "http" && !hop.proxy->authorization.empty())
    block += "Proxy-Authorization: " + hop.proxy->authorization + "\r\n";
  if (!HasHeader(r.headers, "Accept")) block += "Accept: */*\r\n";
  block += FieldLines(r.headers);
  // WinHTTP adds one on its own for POST and PUT only, and keeps this one.
  if (r.method != "GET" && r.method != "HEAD") block += fmt::format("Content-Length: {}\r\n", r.body.size());
  return Wide(block);
}

// A response head from memory, read with the rules of our own client.
class HeadSource : public ByteSource {
 public:
  explicit HeadSource(std::string_view data) : data_(data) {}
  std::expected<size_t, Error> ReadSome(char* buf, size_t size) override {
    const size_t n = std::min(size, data_.size());
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

Status WinHttpExchange::ReadHead(Response& head) {
  DWORD size = 0;
  WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail(LastError("receive"));
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(LastError("receive"));
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = HeadBytes(raw);
  // The head as it came, up to the blank line that ends it.
  while (!text.ends_with("\r\n\r\n")) text += "\r\n";
  HeadSource source(text);
  Input in(source);
  return ReadFinalHead(in, head);
}

Error WinHttpExchange::SendError(const Hop& hop, DWORD code) const {
  const Url& peer = hop.proxy ? hop.proxy->url : hop.url;
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error(fmt::format("Could not resolve {}: {}", hop.proxy ? "proxy" : "host", peer.host));
    case ERROR_WINHTTP_CANNOT_CONNECT: {
      const std::string refused =
          WinHttpError(fmt::format("connect to {} port {}", peer.host, peer.PortNumber()), code).text();
      if (hop.proxy) return Error(fmt::format("proxy '{}': {}", hop.proxy->text, refused));
      return Error(refused);
    }
    case kSecureFailure:
    case kSecureChannel:
      return WinHttpError("TLS handshake", code);
    default:
      return WinHttpError("send", code);
  }
}

Status WinHttpExchange::Start(const Hop& hop, Response& head) {
  const Request& r = hop.request;
  if (!r.caFile.empty()) {
    return Fail(
        fmt::format("TLS setup: certificates from a file ({}) are not supported here; the system's "
                    "store is the only one",
                    r.caFile));
  }
  if (auto opened = Open(hop); !opened) return opened;
  const std::wstring fields = HeaderBlock(hop);
  if (r.method != "GET" && r.method != "HEAD") completion_->body = r.body;
  // Through a tunnel, the proxy's credentials can only answer its challenge: the CONNECT carries none of
  // the request's fields. A proxy that still refuses fails the exchange, as our own client's tunnel does.
  const bool tunnel = hop.proxy && hop.url.scheme == "https";
  bool answered = !tunnel || hop.proxy->authorization.empty();
  for (;;) {
    if (auto sent = Send(hop, fields); !sent) return sent;
    if (auto read = ReadHead(head); !read) return read;
    if (!tunnel || head.status != 407) return {};
    if (answered) return Fail(fmt::format("CONNECT tunnel failed, response {}", head.status));
    answered = true;
    const std::wstring user = Wide(hop.proxy->user), password = Wide(hop.proxy->password);
    if (!WinHttpSetCredentials(request_.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               user.c_str(), password.c_str(), nullptr)) {
      return Fail(LastError("proxy credentials"));
    }
  }
}

// Sends the request and waits for the head of its response.
Status WinHttpExchange::Send(const Hop& hop, const std::wstring& fields) {
  const DWORD length = static_cast<DWORD>(completion_->body.size());
  if (!WinHttpSendRequest(request_.get(), fields.c_str(), static_cast<DWORD>(fields.size()),
                          length > 0 ? completion_->body.data() : nullptr, length, length, 0)) {
    return Fail(SendError(hop, GetLastError()));
  }
  if (auto sent = Await("send"); !sent) {
    if (sent.error().Is(ErrorKind::kGeneric))
      return Fail(SendError(hop, static_cast<DWORD>(sent.error().sysErrno())));
    return Fail(sent.error());
  }
  if (!WinHttpReceiveResponse(request_.get(), nullptr)) return Fail(LastError("receive"));
  if (auto received = Await("receive"); !received) return Fail(received.error());
  return {};
}

// The bytes the call that just completed counted.
DWORD WinHttpExchange::Bytes() {
  sync::MutexLock lock(completion_->mu);
  return completion_->bytes;
}

// Each piece as soon as it is there: WinHTTP is asked what has arrived and then reads just that much,
// where a read alone would wait to fill its buffer (and hold back what came before a stall).
Status WinHttpExchange::ReadBody(const Framing& framing, const Sink& sink) {
  if (framing.kind == Framing::kNone) return {};
  std::vector<char>& buf = completion_->buf;
  uint64_t got = 0;
  for (;;) {
    if (!WinHttpQueryDataAvailable(request_.get(), nullptr)) return Fail(LastError("receive"));
    if (auto ready = Await("receive"); !ready) return Fail(ready.error());
    const DWORD available = Bytes();
    if (available == 0) break;
    buf.resize(std::min<size_t>(available, Input::kReadSize));
    if (!WinHttpReadData(request_.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr))
      return Fail(LastError("receive"));
    if (auto read = Await("receive"); !read) return Fail(read.error());
    const DWORD n = Bytes();
    if (n == 0) break;
    got += n;
    if (auto taken = sink(std::string_view(buf.data(), n)); !taken) return taken;
  }
  // WinHTTP ends a counted body at the close without a word: the bytes still missing say so.
  if (framing.kind == Framing::kLength && got < framing.length) {
    return Fail(
        fmt::format("the connection closed with {} bytes of the body still to come", framing.length - got));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<HopExchange>, Error> StartExchange(const Hop& hop, Response& head) {
  auto exchange = std::make_unique<WinHttpExchange>(hop);
  if (auto started = exchange->Start(hop, head); !started) return Fail(started.error());
  return exchange;
}

}  // namespace corvantis::http
