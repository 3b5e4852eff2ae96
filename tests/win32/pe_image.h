// A small reader of the export and import directories of a 32-bit PE image
// (a DLL file), bounds-checked: a malformed file yields an error, never a
// read outside the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvx::pe {

struct Export {
    std::uint32_t ordinal = 0;
    std::string name;  // empty for an export by ordinal only
    std::uint32_t rva = 0;
    bool operator==(const Export &) const = default;
};

struct Import {
    std::string dll;
    std::uint32_t ordinal = 0;  // set for an import by ordinal
    std::string name;           // set for an import by name
    bool by_ordinal() const { return name.empty(); }
};

struct Image {
    std::string dll_name;         // the name in the export directory
    std::vector<Export> exports;  // every address-table slot with code, by ordinal
    std::vector<Import> imports;  // in directory order
};

// Reads `path`; false and a reason in `error` when it is not a PE32 image.
bool read_image(const std::string &path, Image &image, std::string &error);

}  // namespace qvx::pe
