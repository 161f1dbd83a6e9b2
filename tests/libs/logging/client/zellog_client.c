/* An outside program written in C: loads zellog.so (argv[1]) with dlopen and runs each export
 * once, printing what they answer, one line each. */
#include <dlfcn.h>
#include <stdio.h>
#include <uchar.h>

#include "zellog.h"

typedef uint32_t (*InitFn)(const char16_t*, const char16_t*, void*, const char16_t*, uint32_t);
typedef int32_t (*IsEnabledFn)(uint32_t);
typedef int32_t (*WriteFn)(uint32_t, const char16_t*, const char16_t*, int32_t, const char16_t*);
typedef void (*TraceFn)(const char16_t*, const char16_t*, int32_t, int32_t, const char16_t*,
                        const char16_t*, const char16_t*);

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zellog-client <zellog.so>\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "zellog-client: %s\n", dlerror());
        return 1;
    }
    InitFn init = (InitFn)dlsym(library, "Init");
    IsEnabledFn isEnabled = (IsEnabledFn)dlsym(library, "IsEnabled");
    WriteFn write = (WriteFn)dlsym(library, "Write");
    TraceFn trace = (TraceFn)dlsym(library, "Trace");
    if (init == NULL || isEnabled == NULL || write == NULL || trace == NULL) {
        fprintf(stderr, "zellog-client: an export is missing\n");
        return 1;
    }
    /* The caller's own buffer, overwritten after Init: the library must have taken a copy. */
    char16_t logName[] = u"ZelLogClient";
    printf("init %u\n", init(NULL, logName, NULL, u"c", 1));
    logName[0] = u'Q';
    printf("enabled 1 %d\n", isEnabled(1));
    printf("enabled 4 %d\n", isEnabled(4));
    printf("write %d\n", write(4, u"client.c", u"main", 7, u"100%s"));
    /* After the logger exists another identity changes nothing. */
    printf("init %u\n", init(NULL, u"Elsewhere", NULL, u"e", 1));
    printf("write %d\n", write(4, u"client.c", u"main", 9, u"second"));
    trace(u"Comp", u"Meth", 42, -5, u"12000008", u"Error", u"x");
    trace(NULL, NULL, 0, 0, NULL, NULL, NULL);
    printf("done\n");
    dlclose(library);
    return 0;
}
