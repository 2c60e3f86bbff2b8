// Leak-checker suppressions for test programs that draw text: fontconfig leaks a few hundred
// bytes once, while parsing its configuration files, in every process that uses it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
