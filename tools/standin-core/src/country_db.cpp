#include "country_db.hpp"

#include <maxminddb.h>

#include <cstring>

#include "core.hpp"

namespace standin {

CountryDb::CountryDb() : db_(std::make_unique<MMDB_s>()) {}

CountryDb::~CountryDb() {
  if (db_) MMDB_close(db_.get());
}

std::expected<std::shared_ptr<const CountryDb>, std::string> CountryDb::open(const std::string& path) {
  std::shared_ptr<CountryDb> db(new CountryDb());
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (status != MMDB_SUCCESS) {
    // MMDB_open leaves nothing to close when it fails.
    db->db_.reset();
    std::string why = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) why += std::string(": ") + std::strerror(errno);
    return std::unexpected(why);
  }
  const char* type = db->db_->metadata.database_type;
  const std::string database_type = type ? type : "";
  // The core's rule: its own two layouts by name, every other type as country.iso_code.
  db->iso_code_layout_ = database_type != "sing-geoip" && database_type != "Meta-geoip0";
  return db;
}

std::string CountryDb::country(const std::string& ip) const {
  if (!iso_code_layout_) return "";
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  // libmaxminddb parses the text as a numeric host only, so nothing is resolved here.
  MMDB_lookup_result_s result = MMDB_lookup_string(db_.get(), ip.c_str(), &gai_error, &mmdb_error);
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !result.found_entry) return "";
  MMDB_entry_data_s data;
  if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return "";
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return "";
  return to_lower(std::string_view(data.utf8_string, data.data_size));
}

}  // namespace standin
