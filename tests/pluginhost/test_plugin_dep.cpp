// A library a test plug-in depends on; it is never where the loader looks.
extern "C" int test_plugin_dep_value() { return 7; }
