// No front end keeps its own copy of one of libqvx's name lists: a source
// file that spells every name of a list as string literals within a few
// lines holds such a copy (a table or a set of options), which drifts from
// the library the day a name is added or renamed. Front ends take the lists
// from qvx_name (the page from the server's hello message).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvx.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWindowLines = 3;  // a literal list spans a few lines

std::vector<std::string> names_of(std::int32_t list)
{
    std::vector<std::string> names;
    for (std::int32_t v = 0; const char *name = qvx_name(list, v); ++v)
        names.emplace_back(name);
    return names;
}

bool spells(const std::string &text, const std::string &name)
{
    return text.find('"' + name + '"') != std::string::npos || text.find('\'' + name + '\'') != std::string::npos;
}

// The first line of a run of kWindowLines lines that spells all but
// `missing` names of the list (one may be spelt another way: flattop for
// flat_top), or 0.
std::size_t copy_at(const std::vector<std::string> &lines, const std::vector<std::string> &names, std::size_t missing)
{
    for (std::size_t first = 0; first < lines.size(); ++first) {
        std::string window;
        for (std::size_t i = first; i < lines.size() && i < first + kWindowLines; ++i)
            window += lines[i] + '\n';
        std::size_t found = 0;
        for (const std::string &n : names)
            found += spells(window, n);
        if (found + missing >= names.size())
            return first + 1;
    }
    return 0;
}

// The lines of a file without its comments (a list named in prose is no copy).
std::vector<std::string> lines_of(const fs::path &file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    const bool python = file.extension() == ".py";
    bool docstring = false;
    for (std::string line; std::getline(in, line);) {
        // Python: docstrings and comments after the code are prose too.
        if (python) {
            const bool quotes = line.find("\"\"\"") != std::string::npos;
            const bool one_line = quotes && line.find("\"\"\"") != line.rfind("\"\"\"");
            if (docstring || quotes) {
                if (quotes && !one_line)
                    docstring = !docstring;
                lines.emplace_back();
                continue;
            }
            line = line.substr(0, line.find("  #"));
        }
        const std::size_t text = line.find_first_not_of(" \t");
        const std::string_view start = text == std::string::npos ? "" : std::string_view(line).substr(text);
        const bool comment = start.starts_with("//") || start.starts_with("#") || start.starts_with("*") ||
                             start.starts_with("/*") || start.starts_with("<!--");
        lines.push_back(comment ? std::string() : line.substr(0, line.find("//")));
    }
    return lines;
}

// Every source of the front ends: the programs and their servers, the page
// and the Python package. libqvx (api/) owns the lists; the simulator is
// the instrument, not a front end.
std::vector<fs::path> front_end_sources()
{
    const fs::path root = QVX_SOURCE_DIR;
    std::vector<fs::path> files;
    for (const fs::path &top : {root / "tools", root / "python" / "quarvex"}) {
        for (const auto &e : fs::recursive_directory_iterator(top)) {
            const fs::path &p = e.path();
            const std::string ext = p.extension().string();
            if (!e.is_regular_file() || p.string().find("qvx-sim") != std::string::npos)
                continue;
            if (ext == ".cpp" || ext == ".h" || ext == ".py" || ext == ".js" || ext == ".html")
                files.push_back(p);
        }
    }
    return files;
}

}  // namespace

TEST(NameCopies, NoFrontEndSpellsOutALibqvxList)
{
    const std::vector<fs::path> files = front_end_sources();
    ASSERT_FALSE(files.empty()) << "no sources under " << QVX_SOURCE_DIR;
    for (std::int32_t list = 0; list < QVX_NAME_LISTS; ++list) {
        // "ch1" and "ch2" are also the keys of each channel's data everywhere.
        if (list == QVX_NAMES_TRIGGER_SOURCE || list == QVX_NAMES_SOURCE)
            continue;
        const std::vector<std::string> names = names_of(list);
        // Two names are a pair, not a list, but a pair of both names (rising
        // and falling, screen and record) spelt together is still a copy.
        const std::size_t missing = names.size() >= 5 ? 1 : 0;
        for (const fs::path &file : files)
            if (const std::size_t line = copy_at(lines_of(file), names, missing))
                ADD_FAILURE() << file.string() << ":" << line << " spells out libqvx's \"" << qvx_name_list_name(list)
                              << "\" list; take it from qvx_name";
    }
}
