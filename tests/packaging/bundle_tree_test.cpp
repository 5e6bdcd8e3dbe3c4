// The programs in the bundle tree carry no debug information, and each is the program the build
// made (the same build id), whose unstripped file stays in the build tree.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct ElfFacts {
    bool debugSections = false;
    std::string buildId;
};

// Bytes [offset, offset + size) of a file; empty when it is shorter.
std::string readAt(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return in ? bytes : std::string();
}

// Section names and the build id of a 64-bit ELF file (only its headers and notes are read);
// nullopt when it is not one.
std::optional<ElfFacts> readElf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header;
    const std::string head = readAt(in, 0, sizeof header);
    if (head.size() != sizeof header || head.compare(0, 4, ELFMAG) != 0) {
        return std::nullopt;
    }
    std::memcpy(&header, head.data(), sizeof header);
    const std::string table =
        readAt(in, header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize);
    if (table.empty() || header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    auto section = [&](std::size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, table.data() + i * header.e_shentsize, sizeof s);
        return s;
    };
    const Elf64_Shdr namesHeader = section(header.e_shstrndx);
    const std::string names = readAt(in, namesHeader.sh_offset, namesHeader.sh_size);
    ElfFacts facts;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        const std::string name = s.sh_name < names.size() ? names.c_str() + s.sh_name : "";
        facts.debugSections = facts.debugSections || name.rfind(".debug_", 0) == 0;
        if (name == ".note.gnu.build-id" && s.sh_size > sizeof(Elf64_Nhdr)) {
            const std::string note = readAt(in, s.sh_offset, s.sh_size);
            Elf64_Nhdr n;
            std::memcpy(&n, note.data(), sizeof n);
            facts.buildId = note.substr(sizeof n + ((n.n_namesz + 3) & ~3u), n.n_descsz);
        }
    }
    return facts;
}

struct ShippedProgram {
    const char* name;
    const char* inBundle;  // below Quillon.app/Contents
    const char* built;
};

class BundleTree : public testing::TestWithParam<ShippedProgram> {};

TEST_P(BundleTree, ShipsTheStrippedProgramThatTheBuildMade) {
    const std::string shipped =
        std::string(QUILLON_BINARY_DIR) + "/Quillon.app/Contents/" + GetParam().inBundle;
    const auto bundled = readElf(shipped);
    const auto original = readElf(GetParam().built);
    ASSERT_TRUE(bundled && original);
    EXPECT_FALSE(bundled->debugSections);
    EXPECT_FALSE(bundled->buildId.empty());
    EXPECT_EQ(bundled->buildId, original->buildId);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BundleTree,
    testing::Values(ShippedProgram{"veltd", "Library/LaunchServices/veltd", VELTD_BUILT},
                    ShippedProgram{"veltproxyd", "Library/LaunchServices/veltproxyd",
                                   VELTPROXYD_BUILT},
                    ShippedProgram{"veltvpn", "MacOS/veltvpn.so", VELTVPN_BUILT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
