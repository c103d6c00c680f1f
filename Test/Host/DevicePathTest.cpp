// Device path validation, sizing, copying and joining, and the pool copy
// underneath, on paths written as node descriptions.
#include <cstring>
#include <gtest/gtest.h>

#include "DevicePath/BootPool.h"
#include "DevicePath/DevicePath.h"
#include "DevicePathBuilder.h"
#include "PoolWorld.h"

namespace Fake {
namespace {

// The builders put a GUID's 16 bytes behind a 4-byte node header, so each of these makes a 20-byte
// node. That is how the volume and file case below comes to 20 + 20 + 4 = 44.
constexpr EFI_GUID SOME_VOLUME = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr EFI_GUID SOME_FILE = {0xFBB3F083, 0x5787, 0x45AF, {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20}};

struct PathCase {
  const char *Name;
  Bytes Path;
  // Counts node headers, node data and the closing end node, but not the zero bytes Padded adds.
  // The end node alone takes 4 bytes, so 0 can never be the size of a valid path and is free to
  // mark an invalid one.
  UINTN ExpectedSize;  // 0: invalid
};

// A path followed by zero bytes, so a walk that overruns meets a zero-length
// header rather than unowned memory, and the sanitizer sees the overrun.
Bytes Padded(Bytes Path) {
  // Eight zero bytes read as two headers of type 0 and length 0. The path is taken by value, so
  // the caller's copy keeps its true size for comparisons.
  Path.resize(Path.size() + 8, 0);
  return Path;
}

// A node is written as type, subtype, data and, where given, a Length that replaces the true one;
// passing false leaves out the closing end node. Text sizes include the terminator: 147 units and
// a zero are 296 bytes, and the header makes 300. Length 0x0104 has the low byte 4, so an end node
// carrying it looks correct to code that reads one byte only.
std::vector<PathCase> ValidityCases() {
  return {
      {"end node alone", BuildPath({}), 4},
      {"pci node", BuildPath({PciNode(0, 0x1F)}), 10},
      {"acpi, pci, usb", BuildPath({AcpiNode(), PciNode(0, 0x14), UsbNode(3, 0)}), 12 + 6 + 6 + 4},
      {"firmware volume and file", BuildPath({FvNode(SOME_VOLUME), FvFileNode(SOME_FILE)}), 44},
      {"odd node length leaves later nodes unaligned", BuildPath({{0x01, 0x04, {1, 2, 3}}, PciNode(1, 2)}), 7 + 6 + 4},
      {"end-of-instance node inside is walked over", BuildPath({PciNode(0, 1), EndInstanceNode(), PciNode(0, 2)}),
       6 + 4 + 6 + 4},
      {"type 0x7F with another subtype is an ordinary node", BuildPath({{0x7F, 0x02, {9, 9}}}), 6 + 4},
      {"file path node with terminated text", BuildPath({FilePathNode(u"\\EFI\\BOOT")}), 4 + 20 + 4},
      {"file path node with empty text", BuildPath({FilePathNode(u"")}), 6 + 4},
      {"file path node of length 5 with a zero data byte", BuildPath({{0x04, 0x04, {0}}}), 5 + 4},
      // Length is two bytes: a walk that reads only the low one goes wrong.
      {"node of 260 bytes: Length high byte set", BuildPath({{0x01, 0x04, Bytes(256, 0)}}), 260 + 4},
      {"file path node of 300 bytes", BuildPath({FilePathNode(std::u16string(147, u'x'))}), 300 + 4},
      {"node length 0", BuildPath({{0x01, 0x01, {}, 0}}), 0},
      {"node length 1", BuildPath({{0x01, 0x01, {}, 1}}), 0},
      {"node length 2", BuildPath({{0x01, 0x01, {}, 2}}), 0},
      {"node length 3", BuildPath({{0x01, 0x01, {}, 3}}), 0},
      {"zero length after good nodes", BuildPath({PciNode(0, 1), {0x03, 0x05, {}, 0}}), 0},
      {"end node of length 5", BuildPath({PciNode(0, 1), {0x7F, 0xFF, {0}}}, false), 0},
      {"end node of length 3", BuildPath({{0x7F, 0xFF, {}, 3}}, false), 0},
      {"end node of length 0", BuildPath({{0x7F, 0xFF, {}, 0}}, false), 0},
      {"end node of length 0x0104", BuildPath({{0x7F, 0xFF, Bytes(256, 0)}}, false), 0},
      {"end node of length 0x0104 after a node", BuildPath({PciNode(0, 1), {0x7F, 0xFF, {}, 0x0104}}, false), 0},
      {"file path text not terminated", BuildPath({{0x04, 0x04, {'a', 0, 'b', 0}}}), 0},
      {"file path node of length 4 ends in its own length field", BuildPath({{0x04, 0x04, {}}}), 0},
      {"file path node of length 5 with a non-zero data byte", BuildPath({{0x04, 0x04, {1}}}), 0},
      {"file path ending in the unit 0x0200: low byte zero, high byte not", BuildPath({{0x04, 0x04, {0x00, 0x02}}}), 0},
  };
}

using DevicePathTest = PoolWorld;

// Both functions are held to one table, so a path that one accepts and the other measures as 0
// fails here. Any non-zero size has to go with exactly TRUE.
TEST_F(DevicePathTest, ValidityAndSizeAgreeOnEveryCase) {
  for (const PathCase &Case : ValidityCases()) {
    SCOPED_TRACE(Case.Name);
    const Bytes Path = Padded(Case.Path);
    EXPECT_EQ(DevicePathIsValid(AsPath(Path)), Case.ExpectedSize != 0 ? TRUE : FALSE);
    EXPECT_EQ(DevicePathSize(AsPath(Path)), Case.ExpectedSize);
  }
}

TEST_F(DevicePathTest, NodesAreReadAtAnyAddress) {
  const Bytes Path = BuildPath({PciNode(0, 1), FilePathNode(u"x")});
  // Offsets 0 to 7 cover each remainder modulo 8, whatever address the vector itself gets. The
  // path is 6 + 8 + 4 = 18 bytes, and its second node starts 6 bytes in, so header fields fall on
  // odd addresses too. The 0xEE filler in front must not influence the result.
  for (UINTN Offset = 0; Offset < 8; Offset++) {
    Bytes Shifted(Offset, 0xEE);
    Shifted.insert(Shifted.end(), Path.begin(), Path.end());
    const auto *Unaligned = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Shifted.data() + Offset);
    EXPECT_EQ(DevicePathSize(Unaligned), Path.size()) << "offset " << Offset;
  }
}

TEST_F(DevicePathTest, NullPathIsInvalidAndHasNoSize) {
  EXPECT_EQ(DevicePathIsValid(nullptr), FALSE);
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
  EXPECT_EQ(CopyDevicePath(nullptr), nullptr);
  // A null path has to be turned down before the pool is asked, not after a buffer was taken and
  // given back.
  EXPECT_EQ(AllocationsMade(), 0u);
}

TEST_F(DevicePathTest, CopyIsExactlyThePathInBootServicesPool) {
  // 6 + 4 + 20 + 4 bytes, then padding that must not be copied.
  const Bytes Path = BuildPath({PciNode(0, 1), EndInstanceNode(), FvFileNode(SOME_FILE)});
  const Bytes Padding = Padded(Path);
  EFI_DEVICE_PATH_PROTOCOL *Copy = CopyDevicePath(AsPath(Padding));
  ASSERT_NE(Copy, nullptr);
  const Allocation &Made = Firmware.Allocations().at(Copy);
  // The padded source is 42 bytes long, so a size of 34 shows that the copy was measured by
  // walking to the end node.
  EXPECT_EQ(Made.Size, 34u);
  EXPECT_EQ(Made.Type, EfiBootServicesData);
  EXPECT_EQ(PathBytes(Copy), Path);
  Release(Copy);
}

TEST_F(DevicePathTest, InvalidPathsAreNeitherCopiedNorJoinedAndAllocateNothing) {
  const Bytes Good = BuildPath({PciNode(0, 1)});
  for (const PathCase &Case : ValidityCases()) {
    // Only the invalid rows matter here; the table keeps them beside the valid ones, so a new
    // invalid row is tried against copy and join as well.
    if (Case.ExpectedSize != 0) {
      continue;
    }
    SCOPED_TRACE(Case.Name);
    const Bytes Bad = Padded(Case.Path);
    EXPECT_EQ(CopyDevicePath(AsPath(Bad)), nullptr);
    // A null path on one side is acceptable to a join, as the join cases below show, so the null
    // result here can come only from the bad path on the other side.
    EXPECT_EQ(JoinDevicePaths(nullptr, AsPath(Bad)), nullptr);
    EXPECT_EQ(JoinDevicePaths(AsPath(Bad), nullptr), nullptr);
    EXPECT_EQ(JoinDevicePaths(AsPath(Bad), AsPath(Good)), nullptr);
    EXPECT_EQ(JoinDevicePaths(AsPath(Good), AsPath(Bad)), nullptr);
  }
  // Checked once after the loop, so it covers every call above. With a good first path and a bad
  // second one, both must be validated before any memory is requested.
  EXPECT_EQ(AllocationsMade(), 0u);
}

struct JoinCase {
  const char *Name;
  // An empty optional is passed as a null pointer. That differs from BuildPath({}), which is a
  // real path holding nothing but an end node.
  std::optional<Bytes> First;
  std::optional<Bytes> Second;
  Bytes Expected;
};

// The joined size is the first size plus the second minus 4, because the first path's end node is
// dropped. Two 20-byte instance paths therefore give 36 bytes, and the end-of-instance node inside
// each one stays.
TEST_F(DevicePathTest, JoinHoldsBothPathsAndOneEndNode) {
  const Bytes Twenty1 = BuildPath({{0x01, 0x05, Bytes(16, 0x11)}});  // one 20-byte node: 24 bytes
  const Bytes Twenty2 = BuildPath({{0x03, 0x09, Bytes(16, 0x22)}});
  const Bytes Volume = BuildPath({PciNode(0, 0x1F), FvNode(SOME_VOLUME)});
  const Bytes File = BuildPath({FvFileNode(SOME_FILE)});
  const Bytes Instances = BuildPath({PciNode(0, 1), EndInstanceNode(), PciNode(0, 2)});
  // Cuts the last 4 bytes, the closing end node, so the second path's nodes can follow directly.
  // The argument must be an unpadded path, or padding would be cut instead.
  auto Nodes = [](const Bytes &Path) { return Bytes(Path.begin(), Path.end() - 4); };
  auto Concat = [](Bytes A, const Bytes &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };

  const std::vector<JoinCase> Cases = {
      {"two null paths give a lone end node", std::nullopt, std::nullopt, BuildPath({})},
      {"null first gives a copy of the second", std::nullopt, File, File},
      {"null second gives a copy of the first", Volume, std::nullopt, Volume},
      {"end-only first gives the second", BuildPath({}), File, File},
      {"end-only second gives the first", Volume, BuildPath({}), Volume},
      {"24 and 24 bytes give 44", Twenty1, Twenty2, Concat(Nodes(Twenty1), Twenty2)},
      {"volume and file", Volume, File, Concat(Nodes(Volume), File)},
      {"end-of-instance nodes are kept", Instances, Instances, Concat(Nodes(Instances), Instances)},
  };
  for (const JoinCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // These locals own the bytes behind the pointers handed to the join, so they have to outlive
    // the call. For a null case the vector stays empty and its address is not used.
    const Bytes First = Case.First ? Padded(*Case.First) : Bytes();
    const Bytes Second = Case.Second ? Padded(*Case.Second) : Bytes();
    EFI_DEVICE_PATH_PROTOCOL *Joined =
        JoinDevicePaths(Case.First ? AsPath(First) : nullptr, Case.Second ? AsPath(Second) : nullptr);
    ASSERT_NE(Joined, nullptr);
    // The allocation must fit exactly: a larger one would pass the byte comparison below, since
    // that stops at the end node.
    EXPECT_EQ(Firmware.Allocations().at(Joined).Size, Case.Expected.size());
    EXPECT_EQ(PathBytes(Joined), Case.Expected);
    EXPECT_EQ(DevicePathSize(Joined), Case.Expected.size());
    Release(Joined);
  }
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

TEST_F(DevicePathTest, ExhaustedPoolGivesNullAndLeavesNothing) {
  const Bytes First = BuildPath({PciNode(0, 1)});
  const Bytes Second = BuildPath({FvFileNode(SOME_FILE)});
  // The fault is tied to the requested size: 10 + 24 - 4 = 30 bytes for the join, then 10 for the
  // copy. A request of another size would miss the fault, return a buffer and fail the null check.
  Firmware.InjectFault("AllocatePool", std::to_string(First.size() + Second.size() - 4), 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(JoinDevicePaths(AsPath(First), AsPath(Second)), nullptr);
  Firmware.InjectFault("AllocatePool", std::to_string(First.size()), 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CopyDevicePath(AsPath(First)), nullptr);
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

TEST_F(DevicePathTest, PoolWarningStillHandsOutTheBuffer) {
  // A UEFI warning has the top bit clear, so it is not an error and the buffer is real. Code that
  // compared the status with EFI_SUCCESS would return null and leak the allocation.
  Firmware.PoolSuccessStatus = EFI_WARN_STALE_DATA;
  const Bytes Path = BuildPath({PciNode(0, 1)});
  EFI_DEVICE_PATH_PROTOCOL *Copy = CopyDevicePath(AsPath(Path));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(PathBytes(Copy), Path);
  Release(Copy);
}

// A length of zero still yields a non-null buffer, which the caller owns and must release, so null
// keeps its single meaning of failure.
TEST_F(DevicePathTest, PoolCopyOfZeroBytesCopiesNothing) {
  const UINT8 Source[1] = {0x42};
  auto *Buffer = static_cast<UINT8 *>(AllocateBootPoolCopy(0, Source));
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Firmware.Allocations().at(Buffer).Size, 0u);
  Release(Buffer);
}

// Every overlap, in both directions, across word and remainder lengths,
// against a copy made through a separate buffer.
TEST(CopyBytesTest, MatchesACopyThroughATemporaryForEveryOverlap) {
  // Lengths sit on and beside multiples of 8, where a copy by words changes over to single bytes.
  // Shifts up to 17 either way cover overlaps of less than a word, whole words and just past two
  // words.
  for (UINTN Length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65}) {
    for (int Shift = -17; Shift <= 17; Shift++) {
      // The source starts at 20 and the destination between 3 and 37, so the 64 spare bytes leave
      // at least 3 untouched bytes in front and 27 behind.
      Bytes Memory(Length + 64);
      for (UINTN Index = 0; Index < Memory.size(); Index++) {
        // Since 7 is odd, the values repeat only after 256 bytes. The largest buffer has 129, so
        // no two bytes are equal and a byte taken from the wrong place always shows.
        Memory[Index] = static_cast<UINT8>(Index * 7 + 1);
      }
      Bytes Expected = Memory;
      const UINTN Source = 20;
      // The sum is done in signed arithmetic because Shift may be negative: 20 - 17 gives 3.
      const UINTN Destination = static_cast<UINTN>(static_cast<INTN>(Source) + Shift);
      const Bytes Temporary(Expected.begin() + Source, Expected.begin() + Source + Length);
      std::copy(Temporary.begin(), Temporary.end(), Expected.begin() + Destination);

      VOID *Returned = CopyBytes(Memory.data() + Destination, Memory.data() + Source, Length);
      EXPECT_EQ(Returned, Memory.data() + Destination);
      // The whole buffer is compared, not just the destination range, so a stray write on either
      // side is caught, as is any change at length 0.
      EXPECT_EQ(Memory, Expected) << "length " << Length << ", destination - source " << Shift;
    }
  }
}

}  // namespace
}  // namespace Fake
