#include "Entry.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build only. GCC 12's runtime takes some of the dynamic TLS
// blocks of the libraries the modules bring (glibc 2.25 and later) for an
// older glibc's layout and reads a bogus range from them, and LeakSanitizer
// then crashes at exit. Leak checks lose nothing: glibc allocates those
// blocks with malloc and reaches them from each thread's static TLS.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) { return helper::run_entry(argc, argv); }
