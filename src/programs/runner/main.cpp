// hobrin: serves one message request of the product's triggers. The arguments after the
// program path, joined by single blanks, are the request's command line.
#include <string>

#include <zeltext.h>

#include "programs/runner/RunnerEntry.h"

int main(int argc, char** argv) {
    try {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) {
                line += ' ';
            }
            line += argv[i];
        }
        // Bytes that are not UTF-8 are kept visible rather than dropping the whole line.
        std::u16string commandLine =
            zel::text::ToUtf16(line, zel::text::Invalid::Replace).value_or(u"");
        return wWinMain(nullptr, nullptr, commandLine.data(), 0);
    } catch (...) {
        return -1;
    }
}
