// The HTTP service binding of one NIC and its children (EFI_HTTP_PROTOCOL over libcurl's multi interface).
#include "HttpService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {

namespace {

// Carries the firmware's HTTP protocol over libcurl: Request turns a token into a transfer on the
// multi handle that the service's children share, and libcurl's callbacks collect headers and body
// in the child until response tokens take them. Transfers advance only in Pump, which Request runs
// while it waits for the connection and Poll runs afterwards, so a caller that stops polling stops
// the transfer too. A child has to be configured before it takes a request, and needs a request
// before it takes a response token. TryComplete decides when a response token has what it asks
// for, while Cancel and Reset end tokens as aborted.
constexpr size_t kHighWater = 8u << 20;  // bytes buffered before the transfer is paused
// The gap between the two marks keeps a transfer from being paused and resumed for each small
// read: WriteThunk stops at 8 MiB unread, Compact resumes below 2 MiB.
constexpr size_t kLowWater = 2u << 20;

// The firmware's enumeration is numbered on its own, so an HTTP number cannot simply be cast to
// it. Numbers without an entry, such as 306 or 418, give the unsupported status.
EFI_HTTP_STATUS_CODE StatusCodeOf(long Number) {
  switch (Number) {
    case 100: return HTTP_STATUS_100_CONTINUE;
    case 101: return HTTP_STATUS_101_SWITCHING_PROTOCOLS;
    case 200: return HTTP_STATUS_200_OK;
    case 201: return HTTP_STATUS_201_CREATED;
    case 202: return HTTP_STATUS_202_ACCEPTED;
    case 203: return HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION;
    case 204: return HTTP_STATUS_204_NO_CONTENT;
    case 205: return HTTP_STATUS_205_RESET_CONTENT;
    case 206: return HTTP_STATUS_206_PARTIAL_CONTENT;
    case 300: return HTTP_STATUS_300_MULTIPLE_CHOICES;
    case 301: return HTTP_STATUS_301_MOVED_PERMANENTLY;
    case 302: return HTTP_STATUS_302_FOUND;
    case 303: return HTTP_STATUS_303_SEE_OTHER;
    case 304: return HTTP_STATUS_304_NOT_MODIFIED;
    case 305: return HTTP_STATUS_305_USE_PROXY;
    case 307: return HTTP_STATUS_307_TEMPORARY_REDIRECT;
    case 308: return HTTP_STATUS_308_PERMANENT_REDIRECT;
    default: break;
  }
  // The enumerators from 400 to 417 are consecutive, so an offset is enough: 404 becomes the 400
  // entry plus 4. The same holds for 500 to 505 below.
  if (Number >= 400 && Number <= 417) {
    return static_cast<EFI_HTTP_STATUS_CODE>(HTTP_STATUS_400_BAD_REQUEST + (Number - 400));
  }
  if (Number >= 500 && Number <= 505) {
    return static_cast<EFI_HTTP_STATUS_CODE>(HTTP_STATUS_500_INTERNAL_SERVER_ERROR + (Number - 500));
  }
  return HTTP_STATUS_UNSUPPORTED_STATUS;
}

// How the firmware's HTTP layer reports a failed transfer.
EFI_STATUS StatusOf(CURLcode Code) {
  switch (Code) {
    case CURLE_OK: return EFI_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST: return EFI_NOT_FOUND;
    case CURLE_COULDNT_CONNECT: return EFI_CONNECTION_REFUSED;
    case CURLE_OPERATION_TIMEDOUT: return EFI_TIMEOUT;
    // The peer closed the connection in an orderly way but too early, which is kept apart from the
    // send and receive errors reported as a reset.
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return EFI_CONNECTION_FIN;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return EFI_CONNECTION_RESET;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING: return EFI_PROTOCOL_ERROR;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return EFI_ABORTED;
    default: return EFI_DEVICE_ERROR;
  }
}

// Text of nothing but white space becomes empty. HeaderThunk relies on this to recognise the bare
// line end that closes a header block.
std::string Trim(const std::string &Text) {
  size_t B = Text.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return "";
  size_t E = Text.find_last_not_of(" \t\r\n");
  return Text.substr(B, E - B + 1);
}

std::string Lower(std::string Text) {
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which bytes
  // above 0x7F are where char is signed.
  for (char &C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

bool IsLoopback(const struct sockaddr *Address) {
  if (Address->sa_family == AF_INET) {
    const auto *In = reinterpret_cast<const sockaddr_in *>(Address);
    return (ntohl(In->sin_addr.s_addr) >> 24) == 127;
  }
  if (Address->sa_family == AF_INET6) {
    const auto *In6 = reinterpret_cast<const sockaddr_in6 *>(Address);
    return IN6_IS_ADDR_LOOPBACK(&In6->sin6_addr);
  }
  return false;
}

// libcurl asks here for each socket with the address already resolved, so the test also holds for
// a host name or a mapped target that resolves to an outside address. Such a connection attempt
// fails.
curl_socket_t OpenLoopbackSocket(void *, curlsocktype, struct curl_sockaddr *Address) {
  if (!IsLoopback(&Address->addr)) {
    return CURL_SOCKET_BAD;  // the model never reaches beyond this machine
  }
  return socket(Address->family, Address->socktype, Address->protocol);
}

struct ParsedUrl {
  std::string Scheme, Host, Port;
};

bool ParseUrl(const std::string &Url, ParsedUrl &Out) {
  size_t Colon = Url.find("://");
  if (Colon == std::string::npos) return false;
  Out.Scheme = Lower(Url.substr(0, Colon));
  if (Out.Scheme != "http" && Out.Scheme != "https") return false;
  size_t Start = Colon + 3;
  size_t End = Url.find_first_of("/?#", Start);
  std::string Authority = Url.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
  if (Authority.empty()) return false;
  if (Authority[0] == '[') {
    size_t Close = Authority.find(']');
    if (Close == std::string::npos) return false;
    Out.Host = Authority.substr(1, Close - 1);
    Out.Port = Close + 1 < Authority.size() && Authority[Close + 1] == ':' ? Authority.substr(Close + 2) : "";
  } else {
    size_t PortColon = Authority.rfind(':');
    // Without a colon PortColon is npos, and substr then takes the whole authority as the host.
    Out.Host = Authority.substr(0, PortColon);
    Out.Port = PortColon == std::string::npos ? "" : Authority.substr(PortColon + 1);
  }
  return !Out.Host.empty();
}

}  // namespace

// One HTTP child: its protocol instance and at most one transfer at a time.
class HttpChild {
 public:
  HttpChild(HttpService &Service, EFI_HANDLE Handle) : Service_(Service), Handle_(Handle) {
    // The thunks must stand in the member order of EFI_HTTP_PROTOCOL, since the aggregate is
    // filled by position.
    Box_.Protocol = {&GetModeDataThunk, &ConfigureThunk, &RequestThunk, &CancelThunk, &ResponseThunk, &PollThunk};
    Box_.Owner = this;
  }
  // Tokens are forgotten without being written to or signalled. When the child goes through
  // DestroyChild, they have been aborted before this runs.
  ~HttpChild() { Reset(false); }

  EFI_HTTP_PROTOCOL *Protocol() { return &Box_.Protocol; }
  EFI_HANDLE Handle() const { return Handle_; }
  CURL *Easy() const { return Easy_; }

  // Only records the result. Body bytes that are still buffered stay available, and TryComplete
  // hands them out before it reports an error.
  void Finished(CURLcode Code) {
    Done_ = true;
    Result_ = Code;
  }

  // Drops the transfer and, when Signal is set, completes pending tokens as aborted.
  void Reset(bool Signal) {
    // Both slots are emptied before anything is signalled, so code that runs on the signal and
    // calls back into this child finds no token pending.
    EFI_HTTP_TOKEN *Tokens[2] = {RequestToken_, ResponseToken_};
    RequestToken_ = nullptr;
    ResponseToken_ = nullptr;
    if (Signal) {
      // An aborted response token is entered as an answer to its request too, as Finish does for a
      // completed one.
      if (Tokens[1] != nullptr && SentIndex_) Service_.Net().RecordAnswer(*SentIndex_);
      for (EFI_HTTP_TOKEN *T : Tokens) {
        if (T != nullptr) {
          T->Status = EFI_ABORTED;
          SignalToken(T);
        }
      }
    }
    DropTransfer();
    Configured_ = false;
  }

 private:
  // Protocol has to stay the first member: Of casts the protocol pointer the caller passes back to
  // the box around it to find the child.
  struct ProtocolBox {
    EFI_HTTP_PROTOCOL Protocol;
    HttpChild *Owner;
  };
  static HttpChild *Of(EFI_HTTP_PROTOCOL *This) {
    return This == nullptr ? nullptr : reinterpret_cast<ProtocolBox *>(This)->Owner;
  }
  static EFI_STATUS EFIAPI GetModeDataThunk(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Data) {
    HttpChild *C = Of(This);
    return C == nullptr ? EFI_INVALID_PARAMETER : C->GetModeData(Data);
  }
  static EFI_STATUS EFIAPI ConfigureThunk(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Data) {
    HttpChild *C = Of(This);
    return C == nullptr ? EFI_INVALID_PARAMETER : C->Configure(Data);
  }
  static EFI_STATUS EFIAPI RequestThunk(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    HttpChild *C = Of(This);
    return C == nullptr ? EFI_INVALID_PARAMETER : C->Request(Token);
  }
  static EFI_STATUS EFIAPI CancelThunk(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    HttpChild *C = Of(This);
    return C == nullptr ? EFI_INVALID_PARAMETER : C->Cancel(Token);
  }
  static EFI_STATUS EFIAPI ResponseThunk(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    HttpChild *C = Of(This);
    return C == nullptr ? EFI_INVALID_PARAMETER : C->Response(Token);
  }
  static EFI_STATUS EFIAPI PollThunk(EFI_HTTP_PROTOCOL *This) {
    HttpChild *C = Of(This);
    return C == nullptr ? EFI_INVALID_PARAMETER : C->Poll();
  }

  Machine &M() { return Service_.Net().M(); }
  const HttpOptions &Options() { return Service_.Net().Http(); }

  void SignalToken(EFI_HTTP_TOKEN *Token) {
    // The event is looked up first because the caller may have closed it while the token was
    // pending. A missing or closed event is recorded as a fault instead of being signalled.
    if (Token->Event != nullptr && M().Events().Lookup(Token->Event) != nullptr) {
      M().Events().SignalEvent(Token->Event);
    } else {
      M().RecordFault("http", "a token completed whose event is not open");
    }
  }

  EFI_STATUS GetModeData(EFI_HTTP_CONFIG_DATA *Data) {
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    if (!Configured_) return EFI_NOT_STARTED;
    Data->HttpVersion = Config_.HttpVersion;
    Data->TimeOutMillisec = Config_.TimeOutMillisec;
    Data->LocalAddressIsIPv6 = Config_.LocalAddressIsIPv6;
    // The access point is filled only when the caller supplied a node for it. Data's own pointer
    // is left alone, which is why the fields are copied one by one.
    if (Data->AccessPoint.IPv4Node != nullptr) *Data->AccessPoint.IPv4Node = Ipv4Node_;
    return EFI_SUCCESS;
  }

  EFI_STATUS Configure(EFI_HTTP_CONFIG_DATA *Data) {
    if (auto Forced = Service_.Net().TakeFailure(HttpCall::Configure)) return *Forced;
    // Null data returns the child to its unconfigured state and aborts pending tokens. A
    // configured child must pass through this before it accepts new settings.
    if (Data == nullptr) {
      Reset(true);
      return EFI_SUCCESS;
    }
    if (Configured_) return EFI_ALREADY_STARTED;
    if (Data->LocalAddressIsIPv6 || Data->AccessPoint.IPv4Node == nullptr ||
        Data->HttpVersion >= HttpVersionUnsupported) {
      return EFI_INVALID_PARAMETER;
    }
    Config_ = *Data;
    // Config_ copies just the pointer to the caller's node, which may not outlive this call, so
    // the node's contents are kept separately for GetModeData.
    Ipv4Node_ = *Data->AccessPoint.IPv4Node;
    Configured_ = true;
    return EFI_SUCCESS;
  }

  void DropTransfer() {
    if (Easy_ != nullptr) {
      // The easy handle leaves the multi handle before it is cleaned up, and the lists are freed
      // after it because libcurl uses them in place without copying. Tokens and the configuration
      // are not touched here.
      curl_multi_remove_handle(Service_.Multi(), Easy_);
      curl_easy_cleanup(Easy_);
      Easy_ = nullptr;
    }
    if (HeaderList_ != nullptr) {
      curl_slist_free_all(HeaderList_);
      HeaderList_ = nullptr;
    }
    if (ConnectTo_ != nullptr) {
      curl_slist_free_all(ConnectTo_);
      ConnectTo_ = nullptr;
    }
    BodyDeliveredTotal_ = 0;
    Responses_ = 0;
    Ready_ = Done_ = HeadersDone_ = HeadersDelivered_ = Paused_ = RequestSent_ = false;
    Result_ = CURLE_OK;
    StatusNumber_ = 0;
    Headers_.clear();
    Body_.clear();
    BodyPos_ = 0;
  }

  EFI_STATUS Request(EFI_HTTP_TOKEN *Token) {
    if (Token == nullptr || Token->Message == nullptr || Token->Message->Data.Request == nullptr ||
        Token->Message->Data.Request->Url == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Configured_) return EFI_NOT_STARTED;
    // One request is in progress at a time: a pending token of either kind blocks the next request
    // until it completes or is cancelled.
    if (RequestToken_ != nullptr || ResponseToken_ != nullptr) return EFI_ACCESS_DENIED;
    if (auto Forced = Service_.Net().TakeFailure(HttpCall::Request)) return *Forced;
    if (!Service_.HasAddress()) return EFI_NO_MAPPING;

    EFI_HTTP_MESSAGE *Message = Token->Message;
    SentRequest Sent;
    static const char *const kMethods[] = {"GET", "POST", "PATCH", "OPTIONS", "CONNECT",
                                           "HEAD", "PUT", "DELETE", "TRACE"};
    // The method is an index into kMethods, so this bound keeps the read inside the table, whose
    // order has to follow the firmware's enumeration.
    if (Message->Data.Request->Method >= HttpMethodMax) return EFI_UNSUPPORTED;
    Sent.Method = kMethods[Message->Data.Request->Method];
    Sent.Url = ToUtf8(Message->Data.Request->Url);
    for (UINTN I = 0; I < Message->HeaderCount && Message->Headers != nullptr; I++) {
      const EFI_HTTP_HEADER &H = Message->Headers[I];
      Sent.Headers.emplace_back(H.FieldName != nullptr ? H.FieldName : "", H.FieldValue != nullptr ? H.FieldValue : "");
    }
    // Recorded before the URL is examined, so requests refused below for a bad URL or an unknown
    // host appear in the network's record as well.
    SentIndex_ = Service_.Net().RecordRequest(Sent);

    ParsedUrl Url;
    if (!ParseUrl(Sent.Url, Url)) return EFI_INVALID_PARAMETER;
    std::string Target;
    auto Mapped = Options().Hosts.find(Lower(Url.Host));
    if (Mapped != Options().Hosts.end()) {
      Target = Mapped->second;
    } else if (Lower(Url.Host) == "localhost" || Url.Host.rfind("127.", 0) == 0 || Url.Host == "::1") {
      Target = Url.Host;
    } else {
      return EFI_NOT_FOUND;  // no such name in this world: what a failed DNS query gives
    }

    // An earlier transfer and its unread body survive until here; a request refused by one of the
    // checks above does not discard them.
    DropTransfer();
    Easy_ = curl_easy_init();
    if (Easy_ == nullptr) return EFI_OUT_OF_RESOURCES;
    curl_easy_setopt(Easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(Easy_, CURLOPT_URL, Sent.Url.c_str());
    curl_easy_setopt(Easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Easy_, CURLOPT_HTTP_VERSION,
                     Config_.HttpVersion == HttpVersion10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(Easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Config_.TimeOutMillisec ? Config_.TimeOutMillisec : 5000));
    curl_easy_setopt(Easy_, CURLOPT_OPENSOCKETFUNCTION, &OpenLoopbackSocket);
    curl_easy_setopt(Easy_, CURLOPT_WRITEFUNCTION, &WriteThunk);
    curl_easy_setopt(Easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(Easy_, CURLOPT_HEADERFUNCTION, &HeaderThunk);
    curl_easy_setopt(Easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(Easy_, CURLOPT_PREREQFUNCTION, &PrereqThunk);
    curl_easy_setopt(Easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(Easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (Target != Url.Host) {
      std::string ConnectTo = Url.Host + "::" + Target + ":";
      ConnectTo_ = curl_slist_append(nullptr, ConnectTo.c_str());
      curl_easy_setopt(Easy_, CURLOPT_CONNECT_TO, ConnectTo_);
    }
    if (Options().LenientContentLength) curl_easy_setopt(Easy_, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    if (!Options().CaFile.empty()) curl_easy_setopt(Easy_, CURLOPT_CAINFO, Options().CaFile.c_str());
    NoBody_ = Sent.Method == "HEAD";
    if (NoBody_) {
      // HEAD needs this option rather than a custom method name: libcurl would otherwise wait for
      // the body that the Content-Length header announces.
      curl_easy_setopt(Easy_, CURLOPT_NOBODY, 1L);
    } else if (Sent.Method != "GET") {
      curl_easy_setopt(Easy_, CURLOPT_CUSTOMREQUEST, Sent.Method.c_str());
    }
    // Exactly the product's headers: none of libcurl's own besides what HTTP needs.
    bool HasAccept = false;
    for (const auto &H : Sent.Headers) {
      HeaderList_ = curl_slist_append(HeaderList_, (H.first + ": " + H.second).c_str());
      HasAccept = HasAccept || Lower(H.first) == "accept";
    }
    // A header name with nothing after the colon tells libcurl to leave out the Accept header it
    // would add by itself.
    if (!HasAccept) HeaderList_ = curl_slist_append(HeaderList_, "Accept:");
    curl_easy_setopt(Easy_, CURLOPT_HTTPHEADER, HeaderList_);
    if (Message->Body != nullptr && Message->BodyLength != 0) {
      // The size must be set before COPYPOSTFIELDS, which copies the body at once and would
      // otherwise measure it as a string up to the first NUL. Because of the copy, the transfer
      // does not depend on the caller's buffer afterwards.
      curl_easy_setopt(Easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Message->BodyLength));
      curl_easy_setopt(Easy_, CURLOPT_COPYPOSTFIELDS, Message->Body);
    }
    curl_multi_add_handle(Service_.Multi(), Easy_);

    // The firmware's layer connects inside Request; so does the model (real time, bounded).
    auto Deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(Config_.TimeOutMillisec ? Config_.TimeOutMillisec : 5000) +
                    std::chrono::milliseconds(500);
    // The deadline lies 500 ms beyond libcurl's own connect timeout (5500 ms for the default of
    // 5000), so libcurl normally reports the timeout first and its result is used. Each wait lasts
    // at most 5 ms.
    while (!Ready_ && !Done_ && std::chrono::steady_clock::now() < Deadline) {
      Service_.Pump();
      if (!Ready_ && !Done_) curl_multi_poll(Service_.Multi(), nullptr, 0, 5, nullptr);
    }
    // A failed connection is reported by the return value alone: the token was never made pending,
    // so its event is not signalled.
    if (!Ready_) {
      EFI_STATUS Status = Done_ ? StatusOf(Result_) : EFI_TIMEOUT;
      DropTransfer();
      // A transfer that ended with CURLE_OK without ever becoming ready would map to success here,
      // although no token is pending. It is turned into an error so the caller does not wait for
      // an event.
      return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
    }
    Token->Status = EFI_SUCCESS;
    RequestToken_ = Token;
    return EFI_SUCCESS;
  }

  EFI_STATUS Cancel(EFI_HTTP_TOKEN *Token) {
    if (!Configured_) return EFI_NOT_STARTED;
    bool Found = false;
    // A null Token cancels both slots. Only the tokens are ended: the transfer and its buffered
    // data stay, so a later response token can carry on from the same position.
    for (EFI_HTTP_TOKEN **Slot : {&RequestToken_, &ResponseToken_}) {
      if (*Slot != nullptr && (Token == nullptr || Token == *Slot)) {
        EFI_HTTP_TOKEN *T = *Slot;
        *Slot = nullptr;
        T->Status = EFI_ABORTED;
        SignalToken(T);
        Found = true;
      }
    }
    return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  EFI_STATUS Response(EFI_HTTP_TOKEN *Token) {
    if (Token == nullptr || Token->Message == nullptr) return EFI_INVALID_PARAMETER;
    if (!Configured_) return EFI_NOT_STARTED;
    if (ResponseToken_ != nullptr) return EFI_ACCESS_DENIED;
    if (auto Forced = Service_.Net().TakeFailure(HttpCall::Response)) return *Forced;
    if (Easy_ == nullptr) return EFI_NOT_STARTED;  // no request was sent
    // A connection that is gone with nothing left to hand out: the call itself may say so, or
    // (the default) the token completes with the connection's error.
    if (Options().NotStartedAfterClose && Done_ && Result_ != CURLE_OK && Available() == 0 && HeadersDelivered_) {
      return EFI_NOT_STARTED;
    }
    // A message without a response structure asks for more body only, which makes no sense before
    // the status and headers have been handed over.
    if (Token->Message->Data.Response == nullptr && !HeadersDelivered_) return EFI_NOT_READY;
    Service_.CountResponse();
    Token->Status = EFI_SUCCESS;
    ResponseToken_ = Token;
    // With enough data buffered, the token completes and its event is signalled before Response
    // returns.
    TryComplete();
    return EFI_SUCCESS;
  }

  EFI_STATUS Poll() {
    if (!Configured_) return EFI_NOT_STARTED;
    Service_.CountPoll();
    if (auto Forced = Service_.Net().TakeFailure(HttpCall::Poll)) return *Forced;
    Service_.Pump();
    // A transfer that has already failed still completes the request token with success; the error
    // reaches the caller through the response token.
    if (RequestToken_ != nullptr && (RequestSent_ || Done_)) {
      EFI_HTTP_TOKEN *T = RequestToken_;
      RequestToken_ = nullptr;
      T->Status = EFI_SUCCESS;
      SignalToken(T);
    }
    // A request token therefore takes two polls while the transfer is running: the first sets this
    // flag, the second pumps again and completes the token.
    if (RequestToken_ != nullptr) RequestSent_ = true;  // one more pass of libcurl sends it
    // The short sleep keeps a caller's polling loop from spinning while nothing arrives, and the
    // second attempt picks up what came in meanwhile. A finished transfer skips it, since no more
    // data can come.
    if (ResponseToken_ != nullptr && !TryComplete() && !Done_) {
      usleep(static_cast<useconds_t>(Options().IdleWaitUs));
      Service_.Pump();
      TryComplete();
    }
    return EFI_SUCCESS;
  }

  size_t Available() const { return Body_.size() - BodyPos_; }

  // Completes the pending response token when what it asks for is there. TRUE when it did.
  bool TryComplete() {
    EFI_HTTP_TOKEN *Token = ResponseToken_;
    if (Token == nullptr) return false;
    EFI_HTTP_MESSAGE *Message = Token->Message;
    // Once the headers are delivered, a token counts as a body token even if it carries a response
    // structure, and its status is not filled in again.
    const bool First = Message->Data.Response != nullptr && !HeadersDelivered_;
    if (First && !HeadersDone_) {
      if (!Done_) return false;
      // The connection ended before a whole header arrived.
      Message->Data.Response->StatusCode = HTTP_STATUS_UNSUPPORTED_STATUS;
      Message->HeaderCount = 0;
      Message->Headers = nullptr;
      Message->BodyLength = 0;
      Finish(Token, Result_ == CURLE_OK ? EFI_PROTOCOL_ERROR : StatusOf(Result_));
      return true;
    }
    // The option counts responses from 1 since the request. With 3, the third one sees Responses_
    // at 2 and comes back empty with success, as do those after it. The response with the headers
    // is never emptied.
    if (!First && Options().EmptyFromResponse != 0 && Responses_ + 1 >= Options().EmptyFromResponse) {
      ++Responses_;
      Message->BodyLength = 0;
      Finish(Token, EFI_SUCCESS);
      return true;
    }
    // A null body pointer means room for nothing, whatever length the message states, so that a
    // caller can fetch the headers alone.
    const size_t Want = Message->Body == nullptr ? 0 : static_cast<size_t>(Message->BodyLength);
    size_t Limit = Want;
    if (Options().MaxChunk != 0) Limit = std::min(Limit, Options().MaxChunk);
    // The firmware's layer completes the first response given room for a body with the first
    // body segment too (or once the connection ends), never with the headers alone while a body
    // is on its way: how quickly the server's second write follows its first must not decide
    // whether a small file arrives whole in the first response.
    if (First && Want != 0 && Available() == 0 && !Done_ && BodyFollows()) return false;
    if (!First && Available() == 0) {
      // After a complete transfer with all bytes handed out, a further token stays pending until
      // it is cancelled or the child is reset. Only a failed transfer completes it, with its
      // error.
      if (!Done_ || Result_ == CURLE_OK) return false;  // keep-alive: more may come, or never
      Message->BodyLength = 0;
      Finish(Token, StatusOf(Result_));
      return true;
    }
    if ((First ? Options().FillFirstResponse : Options().FillEveryResponse) && !Done_ && Available() < Limit) {
      curl_off_t Expected = -1;
      curl_easy_getinfo(Easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Expected);
      // Waits for a full buffer unless the rest of the body is smaller. With a length of 1000, 600
      // delivered and 100 buffered, it waits; once 400 are buffered, 1000 is no longer above 1000
      // and the short last piece goes out. An unknown length is -1 and waits for a full buffer or
      // the end.
      if (Expected < 0 || static_cast<size_t>(Expected) > BodyDeliveredTotal_ + Available()) return false;
    }
    size_t N = std::min(Available(), Limit);
    if (N != 0) std::memcpy(Message->Body, Body_.data() + BodyPos_, N);
    BodyPos_ += N;
    BodyDeliveredTotal_ += N;
    Service_.CountBody(N);
    ++Responses_;
    // The overstated length affects only the number reported; N bytes were copied.
    Message->BodyLength = N + (Responses_ >= Options().OverstateFromResponse ? Options().OverstateBodyLength : 0);
    EFI_STATUS Status = EFI_SUCCESS;
    if (First) {
      HeadersDelivered_ = true;
      Message->Data.Response->StatusCode = StatusCodeOf(StatusNumber_);
      Message->HeaderCount = Headers_.size();
      Message->Headers = nullptr;
      if (!Headers_.empty()) {
        // The array and each string are separate pool blocks that the product has to free. If the
        // array cannot be allocated, the count is set to 0 to match the null pointer; if only a
        // string fails, its field is null.
        auto *Array = static_cast<EFI_HTTP_HEADER *>(M().Pool().AllocateForProduct(sizeof(EFI_HTTP_HEADER) * Headers_.size()));
        for (size_t I = 0; I < Headers_.size() && Array != nullptr; I++) {
          Array[I].FieldName = CopyForProduct(Headers_[I].first);
          Array[I].FieldValue = CopyForProduct(Headers_[I].second);
        }
        Message->Headers = Array;
        if (Array == nullptr) Message->HeaderCount = 0;
      }
      // An error status such as 404 changes only the token's status: the status code, the headers
      // and any body bytes are delivered as for a success.
      if (StatusNumber_ >= 400) Status = EFI_HTTP_ERROR;
    }
    Compact();
    // Comes last because it signals the event, after which the caller may already be using this
    // child again.
    Finish(Token, Status);
    return true;
  }

  // Whether the response announced by the headers has a body still to come.
  bool BodyFollows() const {
    if (NoBody_ || (StatusNumber_ >= 100 && StatusNumber_ < 200) || StatusNumber_ == 204 || StatusNumber_ == 304) {
      return false;
    }
    for (const auto &H : Headers_) {
      // A length of all zeros means no body. Without this header the body may be chunked or end
      // with the connection, so one is assumed to follow.
      if (Lower(H.first) == "content-length") return H.second.find_first_not_of("0") != std::string::npos;
    }
    return true;
  }

  CHAR8 *CopyForProduct(const std::string &Text) {
    auto *Out = static_cast<CHAR8 *>(M().Pool().AllocateForProduct(Text.size() + 1));
    if (Out != nullptr) std::memcpy(Out, Text.c_str(), Text.size() + 1);
    return Out;
  }

  void Finish(EFI_HTTP_TOKEN *Token, EFI_STATUS Status) {
    // Cleared before the signal, so that code running on it can queue the next response token
    // without getting EFI_ACCESS_DENIED.
    ResponseToken_ = nullptr;
    if (SentIndex_) Service_.Net().RecordAnswer(*SentIndex_);
    Token->Status = Status;
    SignalToken(Token);
  }

  void Compact() {
    // Only once more has been handed out than is left: each byte is moved at most once more,
    // however small the pieces the product takes.
    if (BodyPos_ > (1u << 20) && BodyPos_ >= Available()) {
      // With 6 MiB buffered, this first happens when 3 MiB have been handed out, and moves the
      // other 3 MiB to the front.
      Body_.erase(0, BodyPos_);
      BodyPos_ = 0;
    }
    if (Paused_ && Available() < kLowWater && Easy_ != nullptr) {
      // Cleared before resuming because curl_easy_pause may call WriteThunk before it returns, and
      // that call may need to set the flag again.
      Paused_ = false;
      curl_easy_pause(Easy_, CURLPAUSE_CONT);
    }
  }

  static size_t WriteThunk(char *Data, size_t Size, size_t Count, void *User) {
    auto *C = static_cast<HttpChild *>(User);
    // Pausing consumes nothing: libcurl keeps this piece and delivers it again after the resume.
    // As the test comes before the append, the buffer can pass the mark by one piece.
    if (C->Available() >= kHighWater) {
      C->Paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    C->Body_.append(Data, Size * Count);
    return Size * Count;
  }

  static size_t HeaderThunk(char *Data, size_t Size, size_t Count, void *User) {
    auto *C = static_cast<HttpChild *>(User);
    std::string Line(Data, Size * Count);
    // Taken from the status stored so far, so when a new status line arrives this still describes
    // the answer before it.
    const bool Interim = C->StatusNumber_ >= 100 && C->StatusNumber_ < 200;
    if (C->HeadersDone_ && Interim && C->Options().InterimAsFinal) return Size * Count;  // handed over as it was
    if (Line.rfind("HTTP/", 0) == 0) {
      size_t Space = Line.find(' ');
      // For "HTTP/1.1 404 Not Found" the number is read after the first space and strtol stops at
      // the next one, giving 404. A line without a space gives 0.
      C->StatusNumber_ = Space == std::string::npos ? 0 : std::strtol(Line.c_str() + Space + 1, nullptr, 10);
      // Starting over at each status line keeps the headers of an interim answer out of the final
      // one.
      C->Headers_.clear();
      C->HeadersDone_ = false;
      return Size * Count;
    }
    if (C->HeadersDone_) return Size * Count;  // trailers
    std::string Text = Trim(Line);
    if (Text.empty()) {
      // Interim answers (100 Continue) are followed by the real one.
      if (C->StatusNumber_ >= 200 || C->StatusNumber_ == 101 || C->StatusNumber_ == 0 ||
          (Interim && C->Options().InterimAsFinal)) {
        // A status of 0, from a status line that could not be read, ends the header block too;
        // otherwise a response token would wait for headers until the transfer ends.
        C->HeadersDone_ = true;
      }
      return Size * Count;
    }
    size_t Colon = Text.find(':');
    if (Colon != std::string::npos) {
      C->Headers_.emplace_back(Trim(Text.substr(0, Colon)), Trim(Text.substr(Colon + 1)));
    }
    return Size * Count;
  }

  // libcurl calls this once the connection is usable, including its TLS handshake, and before it
  // sends the request. That is the moment Request waits for.
  static int PrereqThunk(void *User, char *, char *, int, int) {
    static_cast<HttpChild *>(User)->Ready_ = true;
    return CURL_PREREQFUNC_OK;
  }

  HttpService &Service_;
  EFI_HANDLE Handle_;
  ProtocolBox Box_{};
  bool Configured_ = false;
  EFI_HTTP_CONFIG_DATA Config_{};
  EFI_HTTPv4_ACCESS_POINT Ipv4Node_{};

  CURL *Easy_ = nullptr;
  curl_slist *HeaderList_ = nullptr;
  curl_slist *ConnectTo_ = nullptr;
  bool Ready_ = false;        // connected (or reused), request about to be written
  bool RequestSent_ = false;
  bool NoBody_ = false;  // HEAD: the headers are the whole response
  bool Done_ = false;
  CURLcode Result_ = CURLE_OK;
  EFI_HTTP_TOKEN *RequestToken_ = nullptr;
  EFI_HTTP_TOKEN *ResponseToken_ = nullptr;

  long StatusNumber_ = 0;
  std::vector<std::pair<std::string, std::string>> Headers_;
  bool HeadersDone_ = false;
  bool HeadersDelivered_ = false;
  std::string Body_;
  size_t BodyPos_ = 0;
  // Needed besides BodyPos_, which Compact sets back to 0, to compare what was received with the
  // announced length.
  uint64_t BodyDeliveredTotal_ = 0;
  uint64_t Responses_ = 0;  // completed with a body part, since the request
  std::optional<size_t> SentIndex_;  // the request in the network's record
  bool Paused_ = false;
};

HttpService::HttpService(Network &Net, EFI_HANDLE NicHandle, std::function<bool()> HasAddress)
    : Net_(Net), NicHandle_(NicHandle), HasAddress_(std::move(HasAddress)) {
  Box_.Binding = {&CreateChildThunk, &DestroyChildThunk};
  Box_.Owner = this;
  Multi_ = curl_multi_init();
}

HttpService::~HttpService() {
  // The children go first, because dropping their transfers still needs the multi handle.
  Children_.clear();
  if (Multi_ != nullptr) curl_multi_cleanup(Multi_);
}

size_t HttpService::LiveChildren() const { return Children_.size(); }

EFI_STATUS EFIAPI HttpService::CreateChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast needs Binding to be the first member of BindingBox.
  return reinterpret_cast<BindingBox *>(This)->Owner->CreateChild(ChildHandle);
}

EFI_STATUS EFIAPI HttpService::DestroyChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<BindingBox *>(This)->Owner->DestroyChild(ChildHandle);
}

EFI_STATUS HttpService::CreateChild(EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (auto Forced = Net_.TakeFailure(HttpCall::CreateChild)) return *Forced;
  EFI_HANDLE Handle = *ChildHandle;
  // A handle passed in by the caller is kept and receives the protocol; only a null one is
  // replaced by a new handle.
  if (Handle == nullptr) Handle = Net_.M().NewHandle("http-child");
  auto Child = std::make_unique<HttpChild>(*this, Handle);
  EFI_STATUS Status = Net_.M().InstallProtocol(Handle, gEfiHttpProtocolGuid, Child->Protocol());
  // On failure the child is destroyed on return, and the caller's handle variable keeps its value.
  if (EFI_ERROR(Status)) return Status;
  *ChildHandle = Handle;
  Children_.push_back(std::move(Child));
  return EFI_SUCCESS;
}

EFI_STATUS HttpService::DestroyChild(EFI_HANDLE ChildHandle) {
  auto It = std::find_if(Children_.begin(), Children_.end(),
                         [&](const std::unique_ptr<HttpChild> &C) { return C->Handle() == ChildHandle; });
  if (It == Children_.end()) return EFI_INVALID_PARAMETER;
  (*It)->Reset(true);
  Net_.M().UninstallProtocol(ChildHandle, gEfiHttpProtocolGuid);
  // Comes after the uninstall because the installed protocol structure lives inside the child that
  // this frees.
  Children_.erase(It);
  return EFI_SUCCESS;
}

void HttpService::Pump() {
  int Running = 0;
  // Does not block and drives the transfers of all children, so polling one child also moves the
  // others forward and may finish them.
  curl_multi_perform(Multi_, &Running);
  int Left = 0;
  while (CURLMsg *Msg = curl_multi_info_read(Multi_, &Left)) {
    if (Msg->msg != CURLMSG_DONE) continue;
    for (auto &C : Children_) {
      // Finished leaves the easy handle in place, which keeps Msg valid here; the handle is
      // removed later by DropTransfer.
      if (C->Easy() == Msg->easy_handle) C->Finished(Msg->data.result);
    }
  }
}

}  // namespace sim
