// Interface discovery and the policy reset on the model's NICs.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/TestMachine.h"

namespace nettest {

using namespace testsupport;
namespace {

// Every other option keeps the model's default, so a test using this varies the kind of interface
// alone.
sim::NicOptions WirelessNic() {
  sim::NicOptions O;
  O.Wireless = true;
  return O;
}

// The model's default policy is static, so a NIC has to start under DHCP for a reset to static to
// show as a change.
sim::NicOptions DhcpNic() {
  sim::NicOptions O;
  O.Policy = Ip4Config2PolicyDhcp;
  return O;
}

// Each test adds NICs to the model, runs the discovery on it and then checks the global
// PrivateIfConfig list that the discovery leaves behind.
class Discovery : public MachineTestOn<DownloaderMachine> {
 protected:
  // Collects the nodes in list order without the head, which carries no interface. A null head
  // gives an empty vector. The pointers are good only until the next discovery, which releases
  // these nodes.
  std::vector<IFCONFIG_PRIVATE_DATA2 *> Nodes() {
    std::vector<IFCONFIG_PRIVATE_DATA2 *> Out;
    if (PrivateIfConfig == nullptr) return Out;
    for (LIST_ENTRY *L = GetFirstNode(&PrivateIfConfig->Link); !IsNull(&PrivateIfConfig->Link, L);
         L = GetNextNode(&PrivateIfConfig->Link, L)) {
      // The cast holds only while the link is the first member of the node.
      Out.push_back(reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(L));
    }
    return Out;
  }
  EFI_STATUS Discover() {
    return M.Run([] { return GetNetworkInterface(); });
  }
};

// Finding nothing still leaves a head behind, so callers can walk the list after EFI_NOT_FOUND:
// the head is there, its Interface is null and no node follows.
TEST_F(Discovery, AMachineWithoutIpv4InterfacesGivesNotFoundAndAnEmptyList) {
  EXPECT_EQ(Discover(), EFI_NOT_FOUND);
  ASSERT_NE(PrivateIfConfig, nullptr);
  EXPECT_TRUE(Nodes().empty());
  EXPECT_EQ(PrivateIfConfig->Interface, nullptr);
}

TEST_F(Discovery, InterfacesAreListedInHandleOrderWithKindDnsPolicyAndInformation) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  sim::NicOptions Wired;
  Wired.Name = u"eth0";
  Wired.DnsServers = {"10.0.2.3", "10.0.2.4"};
  Wired.Policy = Ip4Config2PolicyDhcp;
  Wired.AddressAtStart = true;
  sim::NicOptions Wireless;
  Wireless.Name = u"wlan0";
  Wireless.Mac = "525400abcdef";
  Wireless.Wireless = true;
  Wireless.DnsServers = {};
  sim::Nic &A = Net->AddNic(Wired);
  sim::Nic &B = Net->AddNic(Wireless);

  ASSERT_EQ(Discover(), EFI_SUCCESS);
  auto List = Nodes();
  ASSERT_EQ(List.size(), 2u);
  const IFCONFIG_INTERFACE2 *First = List[0]->Interface;
  const IFCONFIG_INTERFACE2 *Second = List[1]->Interface;
  EXPECT_EQ(List[0]->Configured, 0);
  EXPECT_EQ(First->NicHandle, A.Handle());
  EXPECT_EQ(First->IsWireless, 0);
  EXPECT_EQ(First->Policy, Ip4Config2PolicyDhcp);
  EXPECT_EQ(First->DnsCount, 2u);
  EXPECT_EQ(First->DnsServers[1].Addr[3], 4);
  EXPECT_EQ(std::u16string(First->IfInfo->Name), u"eth0");
  EXPECT_EQ(First->IfInfo->StationAddress.Addr[3], 15);
  // The information is of variable size: the fixed structure plus the route table entries, two of
  // them here.
  EXPECT_EQ(First->IfInfoSize, sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 2 * sizeof(EFI_IP4_ROUTE_TABLE));
  EXPECT_NE(First->Ip4Config2, nullptr);
  EXPECT_EQ(Second->NicHandle, B.Handle());
  EXPECT_EQ(Second->IsWireless, 1);
  EXPECT_EQ(Second->DnsCount, 0u) << "no DNS server (EFI_NOT_FOUND) is accepted";
  EXPECT_EQ(Second->Policy, Ip4Config2PolicyStatic);

  const std::string L = testsupport::LogOf(Log);
  for (const char *Line : {"DEBUG: IfConfigGetInterfaceInfo2(): SUCCESS: LocateHandleBuffer() HandleNum[2]",
                           "DEBUG:  PrintStationAddress(): SUCCESS: 10.0.2.15",
                           "DEBUG: IfConfigGetInterfaceInfo2(): DNS server[1] addr 10.0.2.4",
                           "DEBUG: IfConfigGetInterfaceInfo2(): This is wifi",
                           "DEBUG: IfConfigGetInterfaceInfo2(): No IP assigned",
                           "DEBUG: IfConfigGetInterfaceInfo2(): GetData() Ip4Config2DataTypeDnsServer returned zero DNS",
                           "DEBUG: GetNetworkInterface(): IfConfig() status [0]"}) {
    EXPECT_NE(L.find(Line), std::string::npos) << Line;
  }
}

TEST_F(Discovery, AFailureAtTheThirdInterfaceKeepsTheFirstTwoAndReturnsItsError) {
  Net->AddNic();
  Net->AddNic();
  sim::Nic &Third = Net->AddNic();
  // The policy query fails on the last NIC only, after two records have been completed and linked.
  Third.FailGetData(Ip4Config2DataTypePolicy, EFI_DEVICE_ERROR);
  EXPECT_EQ(Discover(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Nodes().size(), 2u);
}

TEST_F(Discovery, ErrorsOfEachQueryEndTheDiscoveryWithTheirStatus) {
  struct Case {
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    // How many queries of this type succeed before the failing one. Each item is asked for twice,
    // first for its size and then for its data, so 0 hits the size query and 1 the read.
    uint64_t Skip;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {Ip4Config2DataTypeInterfaceInfo, 0, EFI_UNSUPPORTED},  // the size query
      {Ip4Config2DataTypeInterfaceInfo, 1, EFI_DEVICE_ERROR},  // the read itself
      {Ip4Config2DataTypeDnsServer, 0, EFI_DEVICE_ERROR},
      {Ip4Config2DataTypeDnsServer, 1, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    // A fresh machine for each case starts with an empty pool, so the count below can be exact:
    // one allocation, the list head.
    sim::Machine Local;
    testsupport::Attach(Local);
    sim::Network LocalNet(Local);
    sim::Nic &N = LocalNet.AddNic();
    N.FailGetData(C.Type, C.Status, 1, C.Skip);
    PrivateIfConfig = nullptr;  // the list of the other machine is not ours to release
    EXPECT_EQ(Local.Run([] { return GetNetworkInterface(); }), C.Status) << C.Type << "/" << C.Skip;
    EXPECT_TRUE(Nodes().empty());
    // Only the head remains: the half-built record was released.
    EXPECT_EQ(Local.Pool().OutstandingAllocations(), 1u) << Local.Pool().LeakReport();
    // The head lives in the pool of Local, which ends with this pass, so the global must not keep
    // pointing at it.
    PrivateIfConfig = nullptr;
  }
  // The globals still refer to the last local machine, which is gone; they go back to the
  // fixture's machine before the test ends.
  testsupport::Attach(M);
  PrivateIfConfig = nullptr;
}

TEST_F(Discovery, ASecondDiscoveryReleasesTheFirstListAndItsMarks) {
  Net->AddNic();
  Net->AddNic(WirelessNic());
  ASSERT_EQ(Discover(), EFI_SUCCESS);
  // The mark tells the lists apart: if the second discovery reused this node, Configured would
  // still be 1 afterwards.
  Nodes()[1]->Configured = 1;
  // Taken with the first list alive. The second list is for the same two NICs and needs as much,
  // so an equal count afterwards means the first was released in full.
  const size_t Live = M.Pool().OutstandingAllocations();
  ASSERT_EQ(Discover(), EFI_SUCCESS);
  auto List = Nodes();
  ASSERT_EQ(List.size(), 2u);
  EXPECT_EQ(List[1]->Configured, 0);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Live) << "nothing of the first list is left";
  EXPECT_TRUE(M.PoolFaults().empty());
}

TEST_F(Discovery, ThePolicyResetPutsEveryInterfaceBackToStaticAndKeepsTheList) {
  sim::Nic &A = Net->AddNic(DhcpNic());
  sim::Nic &B = Net->AddNic(DhcpNic());
  sim::Nic &C = Net->AddNic(DhcpNic());
  ASSERT_EQ(Discover(), EFI_SUCCESS);
  Nodes()[0]->Configured = 1;
  // The failing NIC is the middle one, so the static policy of C proves that the walk went past
  // the failure.
  B.FailSetData(Ip4Config2DataTypePolicy, EFI_DEVICE_ERROR);
  M.Run([] {
    PrivateIfConfigResetAll();
    return EFI_SUCCESS;
  });
  EXPECT_EQ(A.Policy(), Ip4Config2PolicyStatic);
  EXPECT_EQ(B.Policy(), Ip4Config2PolicyDhcp) << "its failure is logged and the walk goes on";
  EXPECT_EQ(C.Policy(), Ip4Config2PolicyStatic);
  auto List = Nodes();
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0]->Configured, 1);
  EXPECT_EQ(List[0]->Interface->Policy, Ip4Config2PolicyDhcp) << "the recorded policy stays";
}

}  // namespace
}  // namespace nettest
