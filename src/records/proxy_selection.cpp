/*
 * Writes a proxy selection as JSON text from one field table.
 */
#include "records/proxy_selection.hpp"

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

using json::field;

// The entries run across, then down. With mode Advanced and the rest empty the text is
// {"mode":"advanced","mainGroup":null,"selector":null,"selected":null,"nodes":[]}.
constexpr json::Field<ProxySelection> kFields[] = {
    field<&ProxySelection::mode>("mode"),         field<&ProxySelection::main_group>("mainGroup"),
    field<&ProxySelection::selector>("selector"), field<&ProxySelection::selected>("selected"),
    field<&ProxySelection::nodes>("nodes"),
};
constexpr json::Record<ProxySelection> kRecord{"ProxySelection", kFields};

}  // namespace

const json::Record<ProxySelection>& json_record(json::Tag<ProxySelection>) { return kRecord; }

std::string proxy_selection_to_json(const ProxySelection& selection) { return json::write_text(selection); }

}  // namespace velq::records
