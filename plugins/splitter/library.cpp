/*
 * Instantiates the framework's library macro for CPluginManagerSplitter under the name "Skarnel".
 */
#include <new>

#include "plugins/splitter/splitter.h"

KOLVANE_PLUGIN_LIBRARY("Skarnel", CPluginManagerSplitter)
