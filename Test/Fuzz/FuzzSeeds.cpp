// Writes the fuzz targets' seed corpus, Test/Fuzz/Corpus, from readable
// node descriptions: the paths real firmware hands out (PCI, USB, SATA,
// NVMe, network, hard-drive partitions, file paths, firmware volumes and
// files, multi-instance paths) and the malformed ones that matter.
//
//   FuzzSeeds DIR           writes DIR/<corpus>/<seed> for every seed
//   FuzzSeeds --check DIR   fails unless every seed in DIR is as written here
//
// A corpus directory may hold more files (crash inputs); they are left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CorvaneLoader.h"
#include "DevicePathBuilder.h"

namespace {

using Fake::BuildPath;
using Fake::Node;
using Bytes = std::vector<UINT8>;

struct Seed {
  std::string Corpus;
  std::string Name;
  Bytes Contents;
};

constexpr EFI_GUID LOADER_VOLUME = {0x4A1B7F20, 0x63C9, 0x4E55, {0x9D, 0x0B, 0x2E, 0x71, 0xC4, 0x88, 0x5A, 0x13}};
constexpr EFI_GUID PARTITION = {0x6E5A3C1B, 0x0F2D, 0x4B8A, {0x91, 0x7C, 0x3D, 0x55, 0xA0, 0x12, 0xEE, 0x47}};
constexpr EFI_GUID VENDOR = {0xB2D1C0A9, 0x7E6F, 0x4D3C, {0x8B, 0x2A, 0x19, 0x08, 0xF7, 0xE6, 0xD5, 0xC4}};

Bytes Le(UINT64 Value, int Width) {
  Bytes Out;
  for (int Index = 0; Index < Width; Index++) {
    Out.push_back(static_cast<UINT8>(Value >> (8 * Index)));
  }
  return Out;
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// Messaging SATA: HBA port, port multiplier port, logical unit.
Node SataNode(UINT16 Port) { return {MESSAGING_DEVICE_PATH, 0x12, Cat({Le(Port, 2), Le(0xFFFF, 2), Le(0, 2)})}; }
// Messaging NVMe namespace: namespace id, IEEE EUI-64.
Node NvmeNode(UINT32 Namespace) { return {MESSAGING_DEVICE_PATH, 0x17, Cat({Le(Namespace, 4), Le(0x0025388B71B2C3D4, 8)})}; }
// Messaging MAC address (32 bytes) and interface type 1 (Ethernet).
Node MacNode() { return {MESSAGING_DEVICE_PATH, 0x0B, Cat({{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Bytes(26, 0), {1}})}; }
// Messaging IPv4: local and remote address, ports, protocol, static flag,
// gateway and subnet mask.
Node Ipv4Node() {
  return {MESSAGING_DEVICE_PATH, 0x0C,
          Cat({{10, 0, 2, 15}, {10, 0, 2, 2}, Le(68, 2), Le(67, 2), Le(17, 2), {0}, {10, 0, 2, 2}, {255, 255, 255, 0}})};
}
// Media hard drive: a GPT partition by number, start and size in blocks.
Node HardDriveNode(UINT32 Number, UINT64 Start, UINT64 Blocks) {
  return {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
          Cat({Le(Number, 4), Le(Start, 8), Le(Blocks, 8), Fake::GuidBytes(PARTITION), {0x02, 0x02}})};
}
// Hardware memory-mapped range: memory type, start and end address.
Node MemoryMapNode(UINT64 Start, UINT64 End) {
  return {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({Le(EfiMemoryMappedIO, 4), Le(Start, 8), Le(End, 8)})};
}
// Hardware vendor node with three data bytes: an odd length.
Node VendorNode() { return {HARDWARE_DEVICE_PATH, 0x04, Cat({Fake::GuidBytes(VENDOR), {0xC0, 0xFF, 0xEE}})}; }

// The first path's length, then both paths.
Bytes JoinInput(const Bytes &First, const Bytes &Second) { return Cat({Le(First.size(), 2), First, Second}); }

// Source offset, destination offset and length, then 64 bytes to copy in.
Bytes CopyInput(UINT16 Source, UINT16 Destination, UINT16 Length) {
  Bytes Contents(64);
  for (size_t Index = 0; Index < Contents.size(); Index++) {
    Contents[Index] = static_cast<UINT8>(Index * 7 + 1);
  }
  return Cat({Le(Source, 2), Le(Destination, 2), Le(Length, 2), Contents});
}

std::vector<Seed> Seeds() {
  using namespace Fake;
  const Bytes Volume = BuildPath({FvNode(LOADER_VOLUME)});
  const Bytes Payload = BuildPath({FvFileNode(PAYLOAD_FILE_GUID)});
  const Bytes Disk = BuildPath({AcpiNode(), PciNode(2, 0x1F), SataNode(0), HardDriveNode(1, 2048, 204800)});
  const Bytes BootFile = BuildPath({FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  const Bytes Instances = BuildPath({AcpiNode(), PciNode(0, 2), EndInstanceNode(), AcpiNode(), PciNode(0, 0x14), UsbNode(1, 0)});
  const Bytes Usb = BuildPath({AcpiNode(), PciNode(0, 0x14), UsbNode(3, 0)});
  const Bytes ZeroLength = BuildPath({PciNode(0, 1), {MESSAGING_DEVICE_PATH, MSG_USB_DP, {}, 0}});
  const Bytes Unterminated = BuildPath({{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0}}});
  // 300 bytes: a Length whose high byte is not zero.
  const Bytes LongFile = BuildPath({FilePathNode(u"\\EFI\\corvane\\" + std::u16string(130, u'p') + u".efi")});

  return {
      {"DevicePath", "end-only", BuildPath({})},
      {"DevicePath", "pci-root-bridge", BuildPath({AcpiNode(), PciNode(0, 0x1F)})},
      {"DevicePath", "usb-stick-boot-file",
       BuildPath({AcpiNode(), PciNode(0, 0x14), UsbNode(3, 0), HardDriveNode(1, 2048, 65536),
                  FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")})},
      {"DevicePath", "sata-disk-partition", Disk},
      {"DevicePath", "nvme-namespace-file",
       BuildPath({AcpiNode(), PciNode(0, 0x1D), NvmeNode(1), HardDriveNode(2, 1050624, 4194304),
                  FilePathNode(u"\\EFI\\corvane\\payload.efi")})},
      {"DevicePath", "network-mac-ipv4", BuildPath({AcpiNode(), PciNode(0, 3), MacNode(), Ipv4Node()})},
      {"DevicePath", "firmware-volume-file", BuildPath({FvNode(LOADER_VOLUME), FvFileNode(PAYLOAD_FILE_GUID)})},
      {"DevicePath", "memory-mapped-volume-file",
       BuildPath({MemoryMapNode(0xFFC00000, 0xFFFFFFFF), FvFileNode(PAYLOAD_FILE_GUID)})},
      {"DevicePath", "console-instances", Instances},
      {"DevicePath", "odd-length-vendor-node", BuildPath({VendorNode(), PciNode(0, 1)})},
      {"DevicePath", "file-path-length-5", BuildPath({{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {0}}})},
      {"DevicePath", "invalid-zero-length-node", ZeroLength},
      {"DevicePath", "invalid-end-node-length-5", BuildPath({PciNode(0, 1), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {0}}}, false)},
      {"DevicePath", "invalid-file-path-unterminated", Unterminated},
      {"DevicePath", "invalid-file-path-length-4", BuildPath({{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}}})},
      {"DevicePath", "invalid-node-jumps-past-input", BuildPath({{HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1}, 0xFFFF}})},
      {"DevicePath", "invalid-no-end-node", BuildPath({AcpiNode(), PciNode(0, 0x1F)}, false)},
      {"DevicePath", "file-path-node-of-300-bytes", LongFile},
      // The last character's low byte is zero, its high byte is not.
      {"DevicePath", "invalid-file-path-last-unit-0x0200", BuildPath({{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {0x00, 0x02}}})},
      {"DevicePath", "invalid-end-node-length-0x0104",
       BuildPath({PciNode(0, 1), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}, 0x0104}}, false)},

      {"JoinDevicePaths", "volume-and-payload", JoinInput(Volume, Payload)},
      {"JoinDevicePaths", "pci-volume-and-payload", JoinInput(BuildPath({PciNode(0, 0x1D), FvNode(LOADER_VOLUME)}), Payload)},
      {"JoinDevicePaths", "end-only-and-payload", JoinInput(BuildPath({}), Payload)},
      {"JoinDevicePaths", "disk-and-boot-file", JoinInput(Disk, BootFile)},
      {"JoinDevicePaths", "instances-and-usb", JoinInput(Instances, Usb)},
      {"JoinDevicePaths", "empty-first", JoinInput({}, Payload)},
      {"JoinDevicePaths", "invalid-first", JoinInput(ZeroLength, Payload)},
      {"JoinDevicePaths", "invalid-second", JoinInput(Volume, Unterminated)},
      {"JoinDevicePaths", "volume-and-long-file-path", JoinInput(Volume, LongFile)},

      {"CopyBytes", "source-above-by-1", CopyInput(1, 0, 40)},
      {"CopyBytes", "source-below-by-1", CopyInput(0, 1, 40)},
      {"CopyBytes", "source-above-within-a-word", CopyInput(3, 0, 45)},
      {"CopyBytes", "source-below-within-a-word", CopyInput(0, 5, 45)},
      {"CopyBytes", "source-below-by-more-than-a-word", CopyInput(2, 13, 50)},
      {"CopyBytes", "disjoint-adjacent", CopyInput(0, 24, 24)},
      {"CopyBytes", "same-range", CopyInput(8, 8, 32)},
      {"CopyBytes", "zero-length", CopyInput(10, 20, 0)},
  };
}

}  // namespace

int main(int Argc, char **Argv) {
  const bool Check = Argc == 3 && std::string(Argv[1]) == "--check";
  if (Argc != 2 && !Check) {
    std::fprintf(stderr, "usage: %s [--check] CORPUS_DIR\n", Argv[0]);
    return 2;
  }
  const std::filesystem::path Root = Argv[Argc - 1];
  int Stale = 0;
  for (const Seed &Each : Seeds()) {
    const std::filesystem::path File = Root / Each.Corpus / Each.Name;
    if (Check) {
      std::ifstream In(File, std::ios::binary);
      const Bytes Found((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      if (!std::filesystem::exists(File)) {
        std::fprintf(stderr, "missing seed %s\n", File.c_str());
        Stale++;
      } else if (Found != Each.Contents) {
        std::fprintf(stderr, "seed %s differs from what FuzzSeeds writes\n", File.c_str());
        Stale++;
      }
      continue;
    }
    std::filesystem::create_directories(File.parent_path());
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Each.Contents.data()), static_cast<std::streamsize>(Each.Contents.size()));
  }
  if (Stale != 0) {
    std::fprintf(stderr, "%d seeds are stale: rerun FuzzSeeds %s\n", Stale, Root.c_str());
    return 1;
  }
  return 0;
}
