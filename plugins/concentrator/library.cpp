/*
 * Ties the concentrator's manager to the framework under the name "Ombrix".
 */
#include "plugins/concentrator/concentrator.h"

#include <new>

KOLVANE_PLUGIN_LIBRARY("Ombrix", CPluginManagerConcentrator)
