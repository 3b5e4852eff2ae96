/*
 * Loads a whole file into memory and turns its export and import directories into an Image.
 * read_image checks the signatures and headers and fills the Reader's section table before it
 * calls read_exports and read_imports, since the RVAs they follow are translated through that
 * table. The Reader's methods return false for a place outside the file, and the callers turn that
 * into a reason in error. Parsing stops at the first failure, and the image may then hold part of
 * the result.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace qvx::pe {

namespace {

struct Section {
    std::uint32_t va, virtual_size, raw, raw_size;
};

class Reader {
public:
    explicit Reader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    bool u16(std::size_t at, std::uint32_t &v) const
    {
        // Comparing the bytes left, instead of at + 2 with the size, keeps a huge offset from
        // wrapping round and passing the test.
        if (at > bytes_.size() || bytes_.size() - at < 2)
            return false;
        v = std::uint32_t(bytes_[at]) | std::uint32_t(bytes_[at + 1]) << 8;
        return true;
    }
    bool u32(std::size_t at, std::uint32_t &v) const
    {
        if (at > bytes_.size() || bytes_.size() - at < 4)
            return false;
        v = std::uint32_t(bytes_[at]) | std::uint32_t(bytes_[at + 1]) << 8 | std::uint32_t(bytes_[at + 2]) << 16 |
            std::uint32_t(bytes_[at + 3]) << 24;
        return true;
    }
    // A terminated string at a file offset (at most 512 bytes).
    bool cstr(std::size_t at, std::string &s) const
    {
        s.clear();
        // The terminator must lie within the 512 bytes, so the longest accepted string has 511
        // characters. On failure s keeps the part read so far.
        for (std::size_t i = at; i < bytes_.size() && i < at + 512; ++i) {
            if (bytes_[i] == 0)
                return true;
            s.push_back(char(bytes_[i]));
        }
        return false;
    }

    std::vector<Section> sections;

    // File offset of an RVA, through the section table.
    bool offset(std::uint32_t rva, std::size_t &at) const
    {
        for (const Section &s : sections) {
            // A section may be larger in memory than in the file. With va 0x3000, virtual size
            // 0x1000, raw 0x800 and raw size 0x200, RVA 0x3010 maps to offset 0x810, while 0x3200
            // belongs to the section but has no bytes in the file.
            const std::uint32_t size = std::max(s.virtual_size, s.raw_size);
            if (rva >= s.va && rva - s.va < size) {
                if (rva - s.va >= s.raw_size)
                    return false;  // uninitialised data: not in the file
                at = std::size_t(s.raw) + (rva - s.va);
                // Only the first byte is checked here; u16, u32 and cstr check the rest of what
                // they read.
                return at < bytes_.size();
            }
        }
        return false;
    }
    bool u32_rva(std::uint32_t rva, std::uint32_t &v) const
    {
        std::size_t at;
        return offset(rva, at) && u32(at, v);
    }
    bool u16_rva(std::uint32_t rva, std::uint32_t &v) const
    {
        std::size_t at;
        return offset(rva, at) && u16(at, v);
    }
    bool cstr_rva(std::uint32_t rva, std::string &s) const
    {
        std::size_t at;
        return offset(rva, at) && cstr(at, s);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

constexpr std::uint32_t kMaxEntries = 65536;

bool read_exports(const Reader &r, std::uint32_t dir, Image &image, std::string &error)
{
    std::uint32_t name_rva, base, functions, names, functions_rva, names_rva, ordinals_rva;
    if (!r.u32_rva(dir + 12, name_rva) || !r.u32_rva(dir + 16, base) || !r.u32_rva(dir + 20, functions) ||
        !r.u32_rva(dir + 24, names) || !r.u32_rva(dir + 28, functions_rva) || !r.u32_rva(dir + 32, names_rva) ||
        !r.u32_rva(dir + 36, ordinals_rva) || !r.cstr_rva(name_rva, image.dll_name)) {
        error = "export directory outside the file";
        return false;
    }
    // The limit bounds both loops when a damaged file claims huge counts. More names than slots
    // cannot work here, as a slot takes one name at most.
    if (functions > kMaxEntries || names > functions) {
        error = "export directory counts out of range";
        return false;
    }
    std::map<std::uint32_t, std::string> name_of;  // address-table index -> name
    for (std::uint32_t i = 0; i < names; ++i) {
        std::uint32_t nrva, index;
        std::string name;
        // The ordinal table holds indexes into the address table, without the base: with base 5,
        // index 2 names the export with ordinal 7.
        if (!r.u32_rva(names_rva + 4 * i, nrva) || !r.u16_rva(ordinals_rva + 2 * i, index) || !r.cstr_rva(nrva, name) ||
            index >= functions) {
            error = "export name table outside the file";
            return false;
        }
        if (!name_of.emplace(index, name).second) {
            error = "two names for one export";
            return false;
        }
    }
    for (std::uint32_t i = 0; i < functions; ++i) {
        std::uint32_t rva;
        if (!r.u32_rva(functions_rva + 4 * i, rva)) {
            error = "export address table outside the file";
            return false;
        }
        auto named = name_of.find(i);
        // An empty slot still uses up its ordinal: with base 1 and the slots 0x1000, 0, 0x1020,
        // the exports get ordinals 1 and 3.
        if (rva == 0) {
            if (named != name_of.end()) {
                error = "a name for an empty export slot";
                return false;
            }
            continue;  // an unassigned ordinal
        }
        image.exports.push_back({base + i, named == name_of.end() ? "" : named->second, rva});
    }
    return true;
}

bool read_imports(const Reader &r, std::uint32_t dir, Image &image, std::string &error)
{
    // Entries are 20 bytes each and end with one whose three fields read here are zero. The limit
    // stops the walk when that entry is not found.
    for (std::uint32_t d = 0; d < 256; ++d) {
        const std::uint32_t entry = dir + 20 * d;
        std::uint32_t lookup, name_rva, thunks;
        if (!r.u32_rva(entry, lookup) || !r.u32_rva(entry + 12, name_rva) || !r.u32_rva(entry + 16, thunks)) {
            error = "import directory outside the file";
            return false;
        }
        if (lookup == 0 && name_rva == 0 && thunks == 0)
            return true;  // the terminating entry
        std::string dll;
        if (!r.cstr_rva(name_rva, dll)) {
            error = "import DLL name outside the file";
            return false;
        }
        // The lookup table may be absent; in the file the thunk table then holds the same entries.
        const std::uint32_t table = lookup ? lookup : thunks;
        for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
            std::uint32_t v;
            if (!r.u32_rva(table + 4 * i, v)) {
                error = "import lookup table outside the file";
                return false;
            }
            if (v == 0)
                break;
            Import imp;
            imp.dll = dll;
            // The top bit marks an import by ordinal: 0x80000011 is ordinal 17. Otherwise v is the
            // RVA of a two-byte hint followed by the name, hence v + 2. An empty name is refused
            // because by_ordinal() would take it for an import by ordinal.
            if (v & 0x80000000u) {
                imp.ordinal = v & 0xFFFF;
            } else if (!r.cstr_rva(v + 2, imp.name) || imp.name.empty()) {
                error = "import name outside the file";
                return false;
            }
            image.imports.push_back(std::move(imp));
        }
    }
    error = "import directory without end";
    return false;
}

}  // namespace

bool read_image(const std::string &path, Image &image, std::string &error)
{
    image = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    Reader r(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));

    std::uint32_t mz, pe_at, signature, machine, section_count, optional_size, magic;
    if (!r.u16(0, mz) || mz != 0x5A4D || !r.u32(0x3C, pe_at) || !r.u32(pe_at, signature) || signature != 0x4550) {
        error = path + " is not a PE image";
        return false;
    }
    const std::size_t coff = std::size_t(pe_at) + 4;
    if (!r.u16(coff, machine) || !r.u16(coff + 2, section_count) || !r.u16(coff + 16, optional_size) ||
        !r.u16(coff + 20, magic)) {
        error = "truncated headers";
        return false;
    }
    if (machine != 0x14C || magic != 0x10B) {
        error = path + " is not a 32-bit x86 (PE32) image";
        return false;
    }
    const std::size_t optional = coff + 20;
    std::uint32_t directories, export_rva, import_rva;
    // The export directory is entry 0 and the import directory entry 1, so at least two entries
    // must be present before their RVAs are read.
    if (!r.u32(optional + 92, directories) || directories < 2 || !r.u32(optional + 96, export_rva) ||
        !r.u32(optional + 104, import_rva)) {
        error = "no data directories";
        return false;
    }
    // The section table follows the optional header, whose size is taken from the file because it
    // can vary.
    const std::size_t table = optional + optional_size;
    for (std::uint32_t i = 0; i < section_count; ++i) {
        const std::size_t s = table + 40 * std::size_t(i);
        Section sec{};
        if (!r.u32(s + 8, sec.virtual_size) || !r.u32(s + 12, sec.va) || !r.u32(s + 16, sec.raw_size) ||
            !r.u32(s + 20, sec.raw)) {
            error = "section table outside the file";
            return false;
        }
        r.sections.push_back(sec);
    }
    // An RVA of zero means the image has no such directory; its list stays empty and the read
    // still succeeds.
    if (export_rva && !read_exports(r, export_rva, image, error))
        return false;
    if (import_rva && !read_imports(r, import_rva, image, error))
        return false;
    return true;
}

}  // namespace qvx::pe
