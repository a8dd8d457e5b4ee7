// trovix-formats
//
// Prints the loader's format table, one tab-separated line per format in the
// table's order: "NAME EXTENSIONS decoded" or "NAME EXTENSIONS refused", the
// extensions separated by spaces. scripts/fuzz takes its formats from here.

#include <cstdio>
#include <string>

#include "picture/loading.h"

int main() {
    for (const trovix::FormatInfo& format : trovix::format_table()) {
        std::string extensions;
        for (std::string_view extension : format.extensions) {
            if (!extensions.empty()) extensions += ' ';
            extensions += extension;
        }
        std::printf("%.*s\t%s\t%s\n", static_cast<int>(format.name.size()), format.name.data(), extensions.c_str(),
                    format.decoded ? "decoded" : "refused");
    }
    return 0;
}
