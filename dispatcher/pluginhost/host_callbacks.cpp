/*
 * Provides the functions through which a plug-in queues bytes towards a named port or writes to
 * the log. Both write functions follow one path: check the buffer, look the port up in the
 * installed table, log the bytes, post a copy to the port. Failures show up only in the log, since
 * the plug-in gets 0 on every path. Until set_port_table has installed a table, no port is found.
 */
#include "dispatcher/pluginhost/host_callbacks.h"

#include <atomic>

#include "dispatcher/config/log.h"

namespace pluginhost {

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// table contents written before it was installed.
std::atomic<PluginPortTable*> g_table{nullptr};

PluginPort* find(const std::string& name) {
  PluginPortTable* table = g_table.load(std::memory_order_acquire);
  return table ? table->find_port(name) : nullptr;
}

// A plug-in's buffer arguments, checked before anything is copied: a
// negative size or a null buffer with bytes would read outside its memory.
bool valid_block(const char* data, int size) { return size >= 0 && (data != nullptr || size == 0); }

std::string copy_of(const char* data, int size) {
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

void set_port_table(PluginPortTable* table) { g_table.store(table, std::memory_order_release); }

int onVSerialWrite(const char* port, const char* data, int size) {
  const std::string name = port ? port : "";
  // Has to come before log_dump and the copy: a size of -1 cast to size_t would become an enormous
  // length.
  if (!valid_block(data, size)) {
    log_write(LOG_LEVEL_ERROR, "onVSerialWrite(plugin[%s]->%s): Invalid buffer (size %d)",
              name.c_str(), name.c_str(), size);
    return 0;
  }
  PluginPort* target = find(name);
  if (!target) {
    log_write(LOG_LEVEL_ERROR, "onVSerialWrite(plugin[%s]->%s): Unable to find port", name.c_str(),
              name.c_str());
    return 0;
  }
  log_dump(LOG_LEVEL_NOTIFY, data, static_cast<size_t>(size), "onVSerialWrite(plugin[%s]->%s)",
           name.c_str(), name.c_str());
  uint32_t thread_id = 0;
  if (int err = target->post_to_virtual(name, copy_of(data, size), thread_id); err != 0) {
    log_write(LOG_LEVEL_ERROR, "onVSerialWrite(plugin[%s]->%s): PostThreadMessage for thread %d failed, GLE=%i",
              name.c_str(), name.c_str(), static_cast<int>(thread_id), err);
  }
  return 0;
}

int onDeviceWrite(const char* port, const char* data, int size) {
  const std::string name = port ? port : "";
  if (!valid_block(data, size)) {
    log_write(LOG_LEVEL_ERROR, "onDeviceWrite(plugin[%s]->HID): Invalid buffer (size %d)",
              name.c_str(), size);
    return 0;
  }
  PluginPort* target = find(name);
  if (!target) {
    log_write(LOG_LEVEL_ERROR, "onDeviceWrite(plugin[%s]->HID): Unable to find port", name.c_str());
    return 0;
  }
  log_dump(LOG_LEVEL_NOTIFY, data, static_cast<size_t>(size), "onDeviceWrite(plugin[%s]->HID)",
           name.c_str());
  // Checked after the dump, so a block discarded here still appears in the log.
  if (!target->running()) return 0;  // the device side only takes data while the port runs
  uint32_t thread_id = 0;
  if (int err = target->post_to_device(name, copy_of(data, size), thread_id); err != 0) {
    log_write(LOG_LEVEL_ERROR, "onDeviceWrite(plugin[%s]->HID): PostThreadMessage for thread %d failed, GLE=%i",
              name.c_str(), static_cast<int>(thread_id), err);
  }
  return 0;
}

int onPluginLog(unsigned level, const char* text) {
  // Compared while still unsigned: a plug-in passing -1 arrives as 4294967295 and ends up as
  // LOG_LEVEL_UNDEF, not as a negative level.
  const int lvl = level > LOG_LEVEL_UNDEF ? LOG_LEVEL_UNDEF : static_cast<int>(level);
  log_write(lvl, "PLG> %s", text ? text : "");
  return 0;
}

const PluginHostCallbacks* host_callbacks() {
  // The entries are positional and the first two share a signature, so swapping them would compile
  // and send device data to the virtual side.
  static const PluginHostCallbacks table{&onVSerialWrite, &onDeviceWrite, &onPluginLog};
  return &table;
}

}  // namespace pluginhost
