// The network of the model: NICs with IPv4 configuration, link state and Wi-Fi marks, and an HTTP
// service per NIC that carries real HTTP(S) over loopback through libcurl.
//
// Time: the virtual clock moves only by what the product does (its GetTime calls, Stalls and
// timer waits), never by the network. When the product polls the HTTP protocol and nothing new
// has arrived, the model sleeps HttpOptions::IdleWaitUs of real time (default 200 us) so the
// server can make progress. A product poll loop (Poll, GetTime = 1 ms virtual, Stall 80 us)
// therefore sees a silent server about five times faster than real time: its ten-second wait
// runs out after about two real seconds, while data that is flowing arrives between two polls.
// Tests of slow senders raise IdleWaitUs (1000 paces the virtual clock roughly with real time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Uefi.h"
#include "Protocol/Ip4Config2.h"

namespace sim {

class Machine;
class HttpService;

// What the adapter information protocol says about the link. Unsupported: GetInformation
// answers EFI_UNSUPPORTED for the media-state type.
enum class MediaReport { Present, Absent, NotReady, Unsupported };

struct NicOptions {
  std::u16string Name = u"eth0";
  std::string Mac = "525400123456";
  bool Wireless = false;  // installs the wireless MAC connection II protocol on the handle

  // IPv4 configuration.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  std::string Address = "10.0.2.15";
  std::string SubnetMask = "255.255.255.0";
  std::string Gateway = "10.0.2.2";
  std::vector<std::string> DnsServers = {"10.0.2.3"};  // empty: the DNS query answers EFI_NOT_FOUND
  bool AddressAtStart = false;                          // assigned before any DHCP
  // Once the DHCP policy is set, the address appears at the N-th interface-information read
  // (counting every read from then on), or when DhcpAfterUs of virtual time have passed,
  // whichever comes first. Both unset: never.
  std::optional<uint64_t> DhcpAfterReads = 2;
  std::optional<uint64_t> DhcpAfterUs;
  // Route entries in the interface information while an address is assigned (none before), so a
  // buffer sized at discovery becomes too small once DHCP succeeds.
  uint32_t RouteCount = 2;

  // Link state.
  std::optional<MediaReport> AdapterInfo;  // nullopt: no adapter information protocol
  bool Snp = true;                          // a simple network protocol serves the NIC
  bool SnpOnParent = false;                 // on the parent handle, found through the device path
  bool SnpMediaDetect = true;               // MediaPresentSupported
  bool SnpMediaPresent = true;

  bool Http = true;  // an HTTP service binding on the handle

  // false: the firmware left the NIC unconnected, as a fast-booting one leaves every NIC but the
  // boot NIC: only its PCI function PciRoot(0x0)/Pci(1+index,0x0) is there (class network, or
  // wireless for a wireless NIC); everything above appears once that is connected recursively.
  bool Connected = true;
};

// One request as the HTTP layer sent it.
struct SentRequest {
  std::string Method;
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order given
  std::string Header(const std::string &Name) const;           // "" when absent
  // Virtual time: when the product sent it, and when the last of its response tokens completed
  // (nullopt: none did), so a test can tell how long a user waited between two tries.
  uint64_t SentAtUs = 0;
  std::optional<uint64_t> LastAnswerAtUs;
};

struct HttpOptions {
  // Bytes one Response returns at most; 0: up to BodyLength. 1440 is one TCP segment, as the
  // firmware's HTTP layer does.
  size_t MaxChunk = 1440;
  // A Response completes only once BodyLength bytes (or the rest of the body) are there.
  bool FillFirstResponse = false;
  bool FillEveryResponse = false;
  uint64_t IdleWaitUs = 200;
  // A Response call on a connection that has closed or been reset, once everything received is
  // handed out, fails with EFI_NOT_STARTED; otherwise its token completes with the error.
  bool NotStartedAfterClose = false;
  // The layer leaves Content-Length to the caller (any text passes; the body ends when the
  // server closes), so the product's own checks of the value are reached.
  bool LenientContentLength = false;
  // A faulty layer: from the OverstateFromResponse-th Response of a request on (1-based), the
  // reported body length is OverstateBodyLength larger than what it copied.
  size_t OverstateBodyLength = 0;
  uint64_t OverstateFromResponse = 1;
  // A faulty layer: from the N-th Response of a request on (1-based, at least 2), every body-only
  // Response completes successfully with no bytes, however much is there. 0: never.
  uint64_t EmptyFromResponse = 0;
  // A layer that does not skip an interim answer: a 1xx is handed over as the response, with its
  // own headers, and what follows it (the final answer's body) as its body.
  bool InterimAsFinal = false;
  // Host names the layer resolves (to loopback addresses); any other name fails like a DNS
  // failure (EFI_NOT_FOUND) without a lookup. 127.x.y.z and "localhost" always resolve.
  std::map<std::string, std::string> Hosts;
  std::string CaFile;  // PEM CA for https (empty: the system store)
  // Connects only to loopback addresses: the tests never reach beyond the machine.
};

// Calls of the HTTP layer whose result can be forced.
enum class HttpCall { CreateChild, Configure, Request, Response, Poll };

class Nic {
 public:
  virtual ~Nic() = default;
  virtual EFI_HANDLE Handle() const = 0;
  virtual EFI_HANDLE SnpHandle() const = 0;
  virtual NicOptions &Options() = 0;  // live: changes apply to the next call
  virtual EFI_IP4_CONFIG2_POLICY Policy() const = 0;
  virtual bool HasAddress() const = 0;
  virtual uint64_t InfoReads() const = 0;  // interface-information GetData calls
  virtual const std::vector<EFI_IP4_CONFIG2_POLICY> &PolicySets() const = 0;
  // The next Count GetData (or SetData) calls for Type answer Status; Count 0: all. Skip lets
  // that many calls through first.
  virtual void FailGetData(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS Status, uint64_t Count = 0,
                           uint64_t Skip = 0) = 0;
  virtual void FailSetData(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS Status, uint64_t Count = 0) = 0;
  virtual HttpService *Http() = 0;  // nullptr without the HTTP service
};

class Network {
 public:
  explicit Network(Machine &M, const HttpOptions &Http = {});
  ~Network();
  Network(const Network &) = delete;
  Network &operator=(const Network &) = delete;

  // NICs are listed by the firmware in the order they are added.
  Nic &AddNic(const NicOptions &Options = {});
  Nic &NicAt(size_t Index) { return *Nics_.at(Index); }
  size_t NicCount() const { return Nics_.size(); }

  HttpOptions &Http() { return Http_; }

  // Across all NICs.
  const std::vector<SentRequest> &Requests() const { return Requests_; }
  size_t LiveChildren() const;       // HTTP children created and not destroyed
  uint64_t ResponseCalls() const;    // Response calls accepted
  uint64_t PollCalls() const;        // Poll calls of configured HTTP children
  uint64_t BodyBytesDelivered() const;
  // The Nth (1-based) call of Which from now on answers Status instead of doing its work.
  void FailCall(HttpCall Which, EFI_STATUS Status, uint64_t Nth = 1);

  // Used by the model.
  Machine &M() { return M_; }
  size_t RecordRequest(SentRequest R);  // its index in Requests()
  void RecordAnswer(size_t Request);
  std::optional<EFI_STATUS> TakeFailure(HttpCall Which);

 private:
  Machine &M_;
  HttpOptions Http_;
  std::vector<std::unique_ptr<Nic>> Nics_;
  std::vector<SentRequest> Requests_;
  struct Failure {
    HttpCall Which;
    EFI_STATUS Status;
    uint64_t Nth;
    uint64_t Seen = 0;
  };
  std::vector<Failure> Failures_;
};

}  // namespace sim
