#pragma once
// "-delete-vcoms" and "-delete-all-vcoms": one line per port on the console.
#include <string>
#include <vector>

// Deletes the ports named in `names` (separated by ",") with one API object.
void delete_vcom_list(const std::string& names);
// Each value of "-delete-vcoms" in order; exit code 0.
int delete_vcoms(const std::vector<std::string>& values);
// Every port whose registry entry carries this system's tag; exit code 0.
int delete_all_vcoms();
