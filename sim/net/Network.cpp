// The network of the model: NICs with IPv4 configuration, link state and Wi-Fi marks.
#include "sim/Network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Protocol/AdapterInformation.h"
#include "Protocol/Http.h"
#include "Protocol/Ip4.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleNetwork.h"
#include "Protocol/WirelessMacConnectionII.h"
#include "sim/DevicePath.h"
#include "sim/Strings.h"
#include "sim/Machine.h"
#include "HttpService.h"

namespace sim {

// Names match without regard to case and the first match wins. A header that is absent and one
// sent with an empty value both give an empty string, so callers can't tell them apart.
std::string SentRequest::Header(const std::string &Name) const {
  for (const auto &H : Headers) {
    // The length test has to come first: this form of std::equal reads Name for as many characters
    // as H.first has, and would run past a shorter Name.
    if (H.first.size() == Name.size() &&
        std::equal(H.first.begin(), H.first.end(), Name.begin(),
                   [](char A, char B) { return std::tolower(static_cast<unsigned char>(A)) ==
                                               std::tolower(static_cast<unsigned char>(B)); })) {
      return H.second;
    }
  }
  return "";
}

namespace {

EFI_IPv4_ADDRESS Ipv4(const std::string &Text) {
  EFI_IPv4_ADDRESS Out{};
  in_addr A{};
  if (inet_pton(AF_INET, Text.c_str(), &A) == 1) std::memcpy(Out.Addr, &A, 4);
  return Out;
}

EFI_STATUS EFIAPI UnsupportedServiceCreate(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedServiceDestroy(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }

struct WirelessMark {
  UINT64 Placeholder = 0;  // only the protocol's presence is looked at
};

// One NIC as the firmware protocols show it. Static thunks get from the protocol pointer back to
// the object through the box around it. Options_ stays readable and writable through Options():
// routes, DNS servers and media state are read at call time, so changes show up later, while
// Connected, Wireless, Snp, SnpOnParent and Http count only during construction.
class NicImpl : public Nic {
 public:
  // Pointers to members and to this are handed out here, so the object must stay at its address
  // for as long as the machine can reach them. Index sets the PCI device number: NIC 0 sits at
  // device 1, NIC 1 at device 2.
  NicImpl(Network &Net, const NicOptions &Options, size_t Index) : Net_(Net), Options_(Options) {
    Machine &M = Net.M();
    // DhcpRunning_ stays false here even when the starting policy is DHCP; a policy change through
    // SetData is what starts it.
    HasAddress_ = Options.AddressAtStart;
    Policy_ = Options.Policy;

    Ip4Box_.Protocol = {&SetDataThunk, &GetDataThunk, &RegisterThunk, &UnregisterThunk};
    Ip4Box_.Owner = this;
    AipBox_.Protocol = {&GetInformationThunk, &SetInformationThunk, &GetSupportedTypesThunk};
    AipBox_.Owner = this;
    // Only Revision, GetStatus and Mode are filled in. The other function pointers stay null from
    // the initializers, so a caller that needs another one needs it set here first.
    SnpBox_.Protocol.Revision = 0x00010000;
    SnpBox_.Protocol.GetStatus = &GetStatusThunk;
    SnpBox_.Protocol.Mode = &SnpMode_;
    SnpBox_.Owner = this;
    SnpMode_.State = EfiSimpleNetworkInitialized;
    SnpMode_.HwAddressSize = 6;
    SnpMode_.IfType = 1;
    SnpMode_.MediaPresentSupported = Options.SnpMediaDetect;
    SnpMode_.MediaPresent = Options.SnpMediaPresent;
    Ip4Binding_ = {&UnsupportedServiceCreate, &UnsupportedServiceDestroy};

    DevicePathBuilder Function;
    Function.PciRoot(0).Pci(static_cast<uint8_t>(1 + Index), 0);
    // Works on a copy, because Function must still end at the PCI node when it is used for the
    // unconnected case below.
    DevicePathBuilder Base = Function;
    Base.Mac(Options.Mac);
    // An unconnected NIC: its PCI function alone, the rest held until that is connected.
    EFI_HANDLE Pci = nullptr;
    if (!Options.Connected) {
      Pci = M.AddPciFunction(Function.Build(), Options.Wireless ? PCI_CLASS_WIRELESS : PCI_CLASS_NETWORK,
                             Options.Wireless ? 0x80 : 0x00, 0, "pci-nic" + std::to_string(Index));
    }
    // Pci doubles as the switch: null means install now, otherwise the protocol waits for that PCI
    // function to be connected. Everything the NIC offers has to go through here, or it would show
    // up early on an unconnected NIC.
    auto Put = [&](EFI_HANDLE &Handle, const EFI_GUID &Guid, void *Interface) {
      if (Pci == nullptr) {
        M.InstallProtocol(Handle, Guid, Interface);
      } else {
        M.Handles().InstallWhenConnected(Handle, Guid, Interface, Pci);
      }
    };
    auto PutPath = [&](EFI_HANDLE &Handle, const DevicePathBuilder &Path) {
      Put(Handle, gEfiDevicePathProtocolGuid, M.Keep(Path.Build()));
    };
    Handle_ = M.NewHandle("nic" + std::to_string(Index));
    // With SnpOnParent the link protocols sit on a handle whose path ends at the MAC node, and the
    // IP protocols on a second handle with an IPv4 node added. The first path is then a prefix of
    // the second. Otherwise both names stand for one handle.
    if (Options.SnpOnParent) {
      SnpHandle_ = M.NewHandle("snp" + std::to_string(Index));
      PutPath(SnpHandle_, Base);
      DevicePathBuilder Child = Base;
      Child.Ipv4();
      PutPath(Handle_, Child);
    } else {
      SnpHandle_ = Handle_;
      PutPath(Handle_, Base);
    }
    if (Options.Snp) Put(SnpHandle_, gEfiSimpleNetworkProtocolGuid, &SnpBox_.Protocol);
    if (Options.AdapterInfo) Put(SnpHandle_, gEfiAdapterInformationProtocolGuid, &AipBox_.Protocol);
    Put(Handle_, gEfiIp4ServiceBindingProtocolGuid, &Ip4Binding_);
    Put(Handle_, gEfiIp4Config2ProtocolGuid, &Ip4Box_.Protocol);
    if (Options.Wireless) Put(Handle_, gEfiWiFi2ProtocolGuid, &Wireless_);
    if (Options.Http) {
      // The lambda reads HasAddress_ at the time of the call, so the HTTP side notices an address
      // gained or lost after construction. Handle_ must already be set by now.
      Http_ = std::make_unique<HttpService>(Net, Handle_, [this] { return HasAddress_; });
      Put(Handle_, gEfiHttpServiceBindingProtocolGuid, Http_->Binding());
    }
  }

  EFI_HANDLE Handle() const override { return Handle_; }
  EFI_HANDLE SnpHandle() const override { return SnpHandle_; }
  NicOptions &Options() override { return Options_; }
  EFI_IP4_CONFIG2_POLICY Policy() const override { return Policy_; }
  bool HasAddress() const override { return HasAddress_; }
  uint64_t InfoReads() const override { return InfoReads_; }
  const std::vector<EFI_IP4_CONFIG2_POLICY> &PolicySets() const override { return PolicySets_; }
  HttpService *Http() override { return Http_.get(); }

  // Skip matching calls go through first, then Count calls fail. With Count 2 and Skip 1, the
  // first call works, the second and third return Status, and the fourth works again.
  void FailGetData(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS Status, uint64_t Count, uint64_t Skip) override {
    GetFailures_.push_back({Type, Status, Count, Skip});
  }
  void FailSetData(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS Status, uint64_t Count) override {
    SetFailures_.push_back({Type, Status, Count, 0});
  }

 private:
  struct Failure {
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    EFI_STATUS Status;
    uint64_t Count;  // 0: always
    uint64_t Skip;
  };
  // Protocol must stay the first member: the thunks cast the protocol pointer straight to the box.
  // The same holds for AipBox and SnpBox.
  struct Ip4Box {
    EFI_IP4_CONFIG2_PROTOCOL Protocol;
    NicImpl *Owner;
  };
  struct AipBox {
    EFI_ADAPTER_INFORMATION_PROTOCOL Protocol;
    NicImpl *Owner;
  };
  struct SnpBox {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol{};
    NicImpl *Owner;
  };

  // Looks at the first entry of the given type and no further, so entries of one type take effect
  // one after another. An entry with Count 0 is not removed and thus hides later ones of its type.
  static std::optional<EFI_STATUS> Take(std::vector<Failure> &List, EFI_IP4_CONFIG2_DATA_TYPE Type) {
    for (auto It = List.begin(); It != List.end(); ++It) {
      if (It->Type != Type) continue;
      if (It->Skip > 0) {
        It->Skip--;
        return std::nullopt;
      }
      EFI_STATUS Status = It->Status;
      // The zero test keeps an endless entry from being decremented and wrapping round. Status was
      // copied beforehand because erase destroys the entry.
      if (It->Count != 0 && --It->Count == 0) List.erase(It);
      return Status;
    }
    return std::nullopt;
  }

  static NicImpl *OfIp4(EFI_IP4_CONFIG2_PROTOCOL *This) {
    return This == nullptr ? nullptr : reinterpret_cast<Ip4Box *>(This)->Owner;
  }
  static EFI_STATUS EFIAPI SetDataThunk(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                                        VOID *Data) {
    NicImpl *N = OfIp4(This);
    return N == nullptr ? EFI_INVALID_PARAMETER : N->SetData(Type, Size, Data);
  }
  static EFI_STATUS EFIAPI GetDataThunk(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                        VOID *Data) {
    NicImpl *N = OfIp4(This);
    return N == nullptr ? EFI_INVALID_PARAMETER : N->GetData(Type, Size, Data);
  }
  static EFI_STATUS EFIAPI RegisterThunk(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UnregisterThunk(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
    return EFI_UNSUPPORTED;
  }

  // DHCP finishes after a number of reads or a span of virtual time.
  void AdvanceDhcp(bool CountRead) {
    // Does nothing under another policy, once an address is there, or before a policy change has
    // started DHCP.
    if (Policy_ != Ip4Config2PolicyDhcp || HasAddress_ || !DhcpRunning_) return;
    if (CountRead) DhcpReads_++;
    // The current read is already counted: with DhcpAfterReads at 3, the third read itself sees
    // the address. A call that only asks for the size counts as well.
    bool ByReads = Options_.DhcpAfterReads && DhcpReads_ >= *Options_.DhcpAfterReads;
    // No timer is behind this. The time is checked when interface info is read, so HasAddress()
    // stays false until such a read, even when the span has passed. With neither option set, DHCP
    // doesn't finish.
    bool ByTime = Options_.DhcpAfterUs && Net_.M().Clock().NowUs() >= DhcpStartUs_ + *Options_.DhcpAfterUs;
    if (ByReads || ByTime) HasAddress_ = true;
  }

  EFI_STATUS SetData(EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data) {
    // Forced failures come before the argument checks, so even a malformed call uses one up.
    if (auto Forced = Take(SetFailures_, Type)) return *Forced;
    if (Type != Ip4Config2DataTypePolicy) return EFI_UNSUPPORTED;
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    if (Size != sizeof(EFI_IP4_CONFIG2_POLICY)) return EFI_BAD_BUFFER_SIZE;
    auto NewPolicy = *static_cast<EFI_IP4_CONFIG2_POLICY *>(Data);
    if (NewPolicy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
    // Records each accepted set, including one that repeats the current policy; rejected calls
    // leave no trace.
    PolicySets_.push_back(NewPolicy);
    // Setting the same policy again keeps the address and any DHCP progress. A real change drops
    // the address and restarts the read count and the clock.
    if (NewPolicy == Policy_) return EFI_SUCCESS;
    Policy_ = NewPolicy;
    HasAddress_ = false;
    DhcpRunning_ = NewPolicy == Ip4Config2PolicyDhcp;
    DhcpReads_ = 0;
    DhcpStartUs_ = Net_.M().Clock().NowUs();
    return EFI_SUCCESS;
  }

  // Serves the usual two calls: a null Data with size 0 gets EFI_BUFFER_TOO_SMALL and the needed
  // size, then the second call gets the bytes. Two DNS servers need 8 bytes. Size must not be
  // null; GetData checks that.
  EFI_STATUS Answer(UINTN *Size, VOID *Data, const void *Source, size_t Needed) {
    if (Data == nullptr && *Size != 0) return EFI_INVALID_PARAMETER;  // as the protocol defines
    if (*Size < Needed || Data == nullptr) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Data, Source, Needed);
    *Size = Needed;
    return EFI_SUCCESS;
  }

  EFI_STATUS GetData(EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size, VOID *Data) {
    if (Size == nullptr) return EFI_INVALID_PARAMETER;
    // Runs before the forced failures and the buffer checks, so reads that end in an error also
    // count and move DHCP along.
    if (Type == Ip4Config2DataTypeInterfaceInfo) {
      InfoReads_++;
      AdvanceDhcp(true);
    }
    if (auto Forced = Take(GetFailures_, Type)) return *Forced;
    switch (Type) {
      case Ip4Config2DataTypeInterfaceInfo: {
        // The needed size grows once the address arrives. If that happens between the size call
        // and the data call, a nonzero RouteCount makes the second one return EFI_BUFFER_TOO_SMALL
        // again, and the caller has to retry.
        const uint32_t Routes = HasAddress_ ? Options_.RouteCount : 0;
        const size_t Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + Routes * sizeof(EFI_IP4_ROUTE_TABLE);
        if (Data == nullptr && *Size != 0) return EFI_INVALID_PARAMETER;
        if (*Size < Needed || Data == nullptr) {
          *Size = Needed;
          return EFI_BUFFER_TOO_SMALL;
        }
        std::memset(Data, 0, Needed);
        auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
        // The bound leaves the last character of Name untouched as the terminator; longer names
        // are cut.
        for (size_t I = 0; I + 1 < EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE && I < Options_.Name.size(); I++) {
          Info->Name[I] = Options_.Name[I];
        }
        Info->IfType = 1;
        Info->HwAddressSize = 6;
        // Mac is hex text without separators, two digits a byte: "525400123456" gives 0x52, 0x54,
        // 0x00 and so on. Missing digits leave zero bytes; std::stoul throws on text that isn't
        // hex.
        for (size_t I = 0; I < 6 && 2 * I + 1 < Options_.Mac.size(); I++) {
          Info->HwAddress.Addr[I] = static_cast<UINT8>(std::stoul(Options_.Mac.substr(2 * I, 2), nullptr, 16));
        }
        if (HasAddress_) {
          Info->StationAddress = Ipv4(Options_.Address);
          Info->SubnetMask = Ipv4(Options_.SubnetMask);
        }
        Info->RouteTableSize = Routes;
        if (Routes != 0) {
          // The table lies right behind the structure in the caller's buffer, so RouteTable is
          // valid only as long as that buffer.
          auto *Table = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Info + 1);
          Info->RouteTable = Table;
          EFI_IPv4_ADDRESS Mask = Ipv4(Options_.SubnetMask);
          EFI_IPv4_ADDRESS Address = Ipv4(Options_.Address);
          for (uint32_t R = 0; R < Routes; R++) {
            if (R == 0) {
              for (int B = 0; B < 4; B++) Table[R].SubnetAddress.Addr[B] = Address.Addr[B] & Mask.Addr[B];
              Table[R].SubnetMask = Mask;
            } else {
              Table[R].GatewayAddress = Ipv4(Options_.Gateway);
            }
          }
        }
        *Size = Needed;
        return EFI_SUCCESS;
      }
      case Ip4Config2DataTypePolicy:
        return Answer(Size, Data, &Policy_, sizeof(Policy_));
      case Ip4Config2DataTypeDnsServer: {
        if (Options_.DnsServers.empty()) {
          *Size = 0;
          return EFI_NOT_FOUND;
        }
        std::vector<EFI_IPv4_ADDRESS> List;
        for (const auto &S : Options_.DnsServers) List.push_back(Ipv4(S));
        return Answer(Size, Data, List.data(), List.size() * sizeof(EFI_IPv4_ADDRESS));
      }
      case Ip4Config2DataTypeManualAddress:
      case Ip4Config2DataTypeGateway:
        return EFI_NOT_FOUND;
      default:
        return EFI_INVALID_PARAMETER;
    }
  }

  static NicImpl *OfAip(EFI_ADAPTER_INFORMATION_PROTOCOL *This) {
    return This == nullptr ? nullptr : reinterpret_cast<AipBox *>(This)->Owner;
  }
  static EFI_STATUS EFIAPI GetInformationThunk(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID *Type, VOID **Block,
                                               UINTN *BlockSize) {
    NicImpl *N = OfAip(This);
    if (N == nullptr || Type == nullptr || Block == nullptr || BlockSize == nullptr) return EFI_INVALID_PARAMETER;
    // AdapterInfo is tested again although the protocol was installed because of it, since
    // Options() allows it to be cleared later. The test must precede the dereference.
    if (!SameGuid(*Type, gEfiAdapterInfoMediaStateGuid) || !N->Options_.AdapterInfo ||
        *N->Options_.AdapterInfo == MediaReport::Unsupported) {
      return EFI_UNSUPPORTED;
    }
    // The block comes from the model's pool and passes to the caller, who frees it, as the
    // protocol defines.
    auto *State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(
        N->Net_.M().Pool().AllocateForProduct(sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)));
    if (State == nullptr) return EFI_OUT_OF_RESOURCES;
    // The media state is data inside the block. A missing cable still makes the call itself return
    // EFI_SUCCESS.
    switch (*N->Options_.AdapterInfo) {
      case MediaReport::Absent: State->MediaState = EFI_NO_MEDIA; break;
      case MediaReport::NotReady: State->MediaState = EFI_NOT_READY; break;
      default: State->MediaState = EFI_SUCCESS; break;
    }
    *Block = State;
    *BlockSize = sizeof(*State);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetInformationThunk(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID *, VOID *, UINTN) {
    return EFI_WRITE_PROTECTED;
  }
  static EFI_STATUS EFIAPI GetSupportedTypesThunk(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **, UINTN *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI GetStatusThunk(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    NicImpl *N = reinterpret_cast<SnpBox *>(This)->Owner;
    N->SnpGetStatusCalls_++;
    if (InterruptStatus != nullptr) *InterruptStatus = 0;
    if (TxBuf != nullptr) *TxBuf = nullptr;
    // Mode is refreshed here, so a changed media option reaches a reader of Mode only after the
    // next GetStatus call.
    N->SnpMode_.MediaPresentSupported = N->Options_.SnpMediaDetect;
    N->SnpMode_.MediaPresent = N->Options_.SnpMediaPresent;
    return EFI_SUCCESS;
  }

  Network &Net_;
  NicOptions Options_;
  EFI_HANDLE Handle_ = nullptr;
  EFI_HANDLE SnpHandle_ = nullptr;
  Ip4Box Ip4Box_{};
  AipBox AipBox_{};
  SnpBox SnpBox_{};
  EFI_SIMPLE_NETWORK_MODE SnpMode_{};
  EFI_SERVICE_BINDING_PROTOCOL Ip4Binding_{};
  WirelessMark Wireless_;
  std::unique_ptr<HttpService> Http_;

  EFI_IP4_CONFIG2_POLICY Policy_ = Ip4Config2PolicyStatic;
  bool HasAddress_ = false;
  bool DhcpRunning_ = false;
  uint64_t DhcpReads_ = 0;
  uint64_t DhcpStartUs_ = 0;
  uint64_t InfoReads_ = 0;
  uint64_t SnpGetStatusCalls_ = 0;
  std::vector<EFI_IP4_CONFIG2_POLICY> PolicySets_;
  std::vector<Failure> GetFailures_;
  std::vector<Failure> SetFailures_;
};

}  // namespace

Network::Network(Machine &M, const HttpOptions &Http) : M_(M), Http_(Http) {
  // A function-local static runs the process-wide libcurl setup once, however many networks are
  // built, and before any NIC of this one can create its HTTP service.
  static const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)kCurlReady;
}

Network::~Network() = default;

Nic &Network::AddNic(const NicOptions &Options) {
  // The index is the count before the insertion, so the first NIC is 0. The returned reference
  // survives later additions, because the vector moves the owning pointers and not the NICs.
  Nics_.push_back(std::make_unique<NicImpl>(*this, Options, Nics_.size()));
  return *Nics_.back();
}

size_t Network::LiveChildren() const {
  size_t N = 0;
  for (const auto &Nic : Nics_) {
    // Http() is null for a NIC built without the HTTP option; the sums below skip such NICs too.
    if (Nic->Http() != nullptr) N += Nic->Http()->LiveChildren();
  }
  return N;
}

// Stamps the send time over whatever R carried. The returned index is what RecordAnswer expects,
// so entries must keep their positions.
size_t Network::RecordRequest(SentRequest R) {
  R.SentAtUs = M_.Clock().NowUs();
  Requests_.push_back(std::move(R));
  return Requests_.size() - 1;
}

void Network::RecordAnswer(size_t Request) {
  // An index out of range is ignored. Repeated answers overwrite the time, leaving that of the
  // latest.
  if (Request < Requests_.size()) Requests_[Request].LastAnswerAtUs = M_.Clock().NowUs();
}

uint64_t Network::ResponseCalls() const {
  uint64_t N = 0;
  for (const auto &Nic : Nics_) {
    if (Nic->Http() != nullptr) N += Nic->Http()->ResponseCalls();
  }
  return N;
}

uint64_t Network::PollCalls() const {
  uint64_t N = 0;
  for (const auto &Nic : Nics_) {
    if (Nic->Http() != nullptr) N += Nic->Http()->PollCalls();
  }
  return N;
}

uint64_t Network::BodyBytesDelivered() const {
  uint64_t N = 0;
  for (const auto &Nic : Nics_) {
    if (Nic->Http() != nullptr) N += Nic->Http()->BodyBytes();
  }
  return N;
}

void Network::FailCall(HttpCall Which, EFI_STATUS Status, uint64_t Nth) {
  // Nth counts matching calls from when the entry comes into play, starting at 1; 0 is taken as 1.
  Failures_.push_back({Which, Status, Nth == 0 ? 1 : Nth, 0});
}

// Counts a call against the first entry of its kind only, and each entry fires once. Entries with
// Nth 3 and then Nth 2 for the same call fail the third call and the fifth, as the second entry
// starts counting after the first is gone.
std::optional<EFI_STATUS> Network::TakeFailure(HttpCall Which) {
  for (auto It = Failures_.begin(); It != Failures_.end(); ++It) {
    if (It->Which != Which) continue;
    if (++It->Seen == It->Nth) {
      EFI_STATUS Status = It->Status;
      Failures_.erase(It);
      return Status;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sim
