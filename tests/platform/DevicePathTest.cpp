// Device paths: measuring, copying and appending, and refusing malformed ones.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/KitFakes.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"

namespace {

// Builds a path from raw nodes: each node is {type, subtype, length, payload...}.
class PathBytes {
 public:
  // Length is the declared length, stored low byte first: 37 becomes 0x25, 0x00. At least the four
  // header bytes are stored even when Length is smaller, so a node can claim 2 bytes and still be
  // read within the buffer.
  PathBytes &Node(UINT8 Type, UINT8 SubType, UINTN Length, UINT8 Payload = 0x11) {
    UINTN At = Bytes.size();
    Bytes.resize(At + (Length < 4 ? 4 : Length), Payload);
    Bytes[At] = Type;
    Bytes[At + 1] = SubType;
    Bytes[At + 2] = static_cast<UINT8>(Length & 0xFF);
    Bytes[At + 3] = static_cast<UINT8>(Length >> 8);
    return *this;
  }
  PathBytes &Pci() { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), 0x22); }
  PathBytes &Mac() { return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), 0x33); }
  PathBytes &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }
  PathBytes &EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4); }
  // Points into the vector, so adding another node may invalidate it.
  EFI_DEVICE_PATH_PROTOCOL *Path() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()); }
  std::vector<UINT8> Bytes;
};

// Includes the end node. A path that measures zero gives an empty vector, so a malformed result
// cannot pass for the expected bytes.
std::vector<UINT8> BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(P, P + GetDevicePathSize(Path));
}

class DevicePath : public kit_fakes::KitTest {};

TEST_F(DevicePath, NodeAccessors) {
  PathBytes P;
  P.Pci().End();
  EXPECT_EQ(DevicePathType(P.Path()), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(P.Path()), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(P.Path()), 6u);
  EFI_DEVICE_PATH_PROTOCOL *End = NextDevicePathNode(P.Path());
  EXPECT_TRUE(IsDevicePathEnd(End));
  EXPECT_FALSE(IsDevicePathEnd(P.Path()));

  UINT8 Raw[8] = {};
  // The two bytes differ, so a swapped byte order would show.
  SetDevicePathNodeLength(Raw, 0x1234);
  EXPECT_EQ(DevicePathNodeLength(Raw), 0x1234u);
  SetDevicePathEndNode(Raw);
  EXPECT_TRUE(IsDevicePathEnd(Raw));
  // Making an end node also replaces the length 0x1234 set before.
  EXPECT_EQ(DevicePathNodeLength(Raw), 4u);
}

TEST_F(DevicePath, SizeCountsEveryNodeAndTheEnd) {
  PathBytes P;
  P.Pci().Mac().End();
  EXPECT_EQ(GetDevicePathSize(P.Path()), 6u + 37u + 4u);

  PathBytes Multi;  // two instances: the size runs to the entire-path end
  Multi.Pci().EndInstance().Mac().End();
  EXPECT_EQ(GetDevicePathSize(Multi.Path()), 6u + 4u + 37u + 4u);
  // Offset 6 is just past the PCI node, at the end of the first instance. It has the end type but
  // not the entire-path subtype, so only the type check accepts it; a walk that stopped here would
  // lose the second instance.
  EXPECT_FALSE(IsDevicePathEnd(reinterpret_cast<UINT8 *>(Multi.Path()) + 6));
  EXPECT_TRUE(IsDevicePathEndType(reinterpret_cast<UINT8 *>(Multi.Path()) + 6));
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
}

TEST_F(DevicePath, MalformedPathsMeasureZero) {
  PathBytes Short;  // a node shorter than its header would never advance
  Short.Pci().Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2).End();
  EXPECT_EQ(GetDevicePathSize(Short.Path()), 0u);
  EXPECT_EQ(DuplicateDevicePath(Short.Path()), nullptr);

  PathBytes LongEnd;  // an end node claiming more than its header
  // The node really fills 8 bytes, so only the length rule for end nodes can reject it.
  LongEnd.Pci().Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8);
  EXPECT_EQ(GetDevicePathSize(LongEnd.Path()), 0u);

  PathBytes Good;
  Good.Pci().End();
  // The malformed path is tried on both sides, since each argument has to be measured before the
  // sizes are added.
  EXPECT_EQ(AppendDevicePath(Good.Path(), Short.Path()), nullptr);
  EXPECT_EQ(AppendDevicePath(Short.Path(), Good.Path()), nullptr);
}

TEST_F(DevicePath, DuplicateIsANewPoolCopy) {
  PathBytes P;
  P.Pci().Mac().End();
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(P.Path());
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(Copy, P.Path());
  // Live holds what the fake pool handed out, so this shows that the copy may be released with
  // FreePool.
  EXPECT_EQ(kit_fakes::State().Live.count(Copy), 1u);
  EXPECT_EQ(BytesOf(Copy), P.Bytes);
  FreePool(Copy);
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
}

// The first path's end node is overwritten, not kept: 6 + 37 + 4 = 47 bytes, with one end at the
// tail.
TEST_F(DevicePath, AppendJoinsOverTheFirstEnd) {
  PathBytes First, Second, Expected;
  First.Pci().End();
  Second.Mac().End();
  Expected.Pci().Mac().End();

  EFI_DEVICE_PATH_PROTOCOL *Joined = AppendDevicePath(First.Path(), Second.Path());
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(BytesOf(Joined), Expected.Bytes);
  FreePool(Joined);

  // Only the first node of the second argument is taken and a new end is added, so passing a whole
  // path with a single node gives the same bytes as the join above.
  EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(First.Path(), Second.Path());
  ASSERT_NE(WithNode, nullptr);
  EXPECT_EQ(BytesOf(WithNode), Expected.Bytes);
  FreePool(WithNode);
}

TEST_F(DevicePath, NullArgumentsAsTheLibraryDefines) {
  PathBytes P, EndOnly, Node;
  P.Pci().End();
  EndOnly.End();
  // Left without an end node on purpose: the node's own length is all that may be read of it.
  Node.Mac();
  struct Case {
    const char *Name;
    EFI_DEVICE_PATH_PROTOCOL *Result;
    std::vector<UINT8> Expected;
  };
  PathBytes NodeAlone;
  NodeAlone.Mac().End();
  // The calls run while the array is built, so all six results are alive at once and the loop
  // frees each after its checks.
  Case Cases[] = {
      {"append null, x", AppendDevicePath(nullptr, P.Path()), P.Bytes},
      {"append x, null", AppendDevicePath(P.Path(), nullptr), P.Bytes},
      {"append null, null", AppendDevicePath(nullptr, nullptr), EndOnly.Bytes},
      {"node x, null", AppendDevicePathNode(P.Path(), nullptr), P.Bytes},
      {"node null, null", AppendDevicePathNode(nullptr, nullptr), EndOnly.Bytes},
      {"node null, n", AppendDevicePathNode(nullptr, Node.Path()), NodeAlone.Bytes},
  };
  for (Case &C : Cases) {
    ASSERT_NE(C.Result, nullptr) << C.Name;
    // A caller frees the result whatever it passed in, so handing back the argument itself would
    // free memory the pool does not own.
    EXPECT_NE(C.Result, P.Path()) << C.Name << ": must be a new copy";
    EXPECT_EQ(BytesOf(C.Result), C.Expected) << C.Name;
    FreePool(C.Result);
  }
}

TEST_F(DevicePath, NoMemoryGivesNullAndLeaksNothing) {
  PathBytes First, Second;
  First.Pci().End();
  Second.Mac().End();
  kit_fakes::State().PoolLimit = 20;  // the single-node copy fits, the joined path not
  EXPECT_EQ(AppendDevicePathNode(First.Path(), Second.Path()), nullptr);
  // The joined path would take 47 bytes, over the limit of 20. TearDown then checks that no
  // allocation is left.
  EXPECT_EQ(AppendDevicePath(First.Path(), Second.Path()), nullptr);
}

TEST_F(DevicePath, FromHandleAsksForTheDevicePathProtocol) {
  PathBytes P;
  P.Pci().End();
  // The fake firmware only compares handle addresses, so any distinct object can serve as a
  // handle.
  int Handle = 0;
  kit_fakes::State().PathHandle = &Handle;
  kit_fakes::State().Path = P.Path();
  // The pointer is the one the protocol holds, not a copy, so there is nothing to free.
  EXPECT_EQ(DevicePathFromHandle(&Handle), P.Path());
  int Other = 0;
  EXPECT_EQ(DevicePathFromHandle(&Other), nullptr);
}

}  // namespace
