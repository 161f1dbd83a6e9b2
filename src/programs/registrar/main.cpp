// TolvaneReg: registers or unregisters an application code (see RegistrarEntry.h). The
// arguments are taken as UTF-8 and handed on as UTF-16.
#include <string>
#include <vector>

#include <zeltext.h>

#include "programs/registrar/RegistrarEntry.h"

int main(int argc, char** argv) {
    try {
        std::vector<std::u16string> arguments;
        for (int i = 0; i < argc; ++i) {
            auto argument = zel::text::ToUtf16(argv[i], zel::text::Invalid::Refuse);
            if (!argument) {
                return 1;  // an argument that is not text is no code
            }
            arguments.push_back(std::move(*argument));
        }
        std::vector<WCHAR*> pointers;
        for (std::u16string& argument : arguments) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        return wmain(argc, pointers.data());
    } catch (...) {
        return 1;
    }
}
