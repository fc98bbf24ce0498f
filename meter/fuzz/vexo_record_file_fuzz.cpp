// libFuzzer target for the record-file scanner and grammar. Every record
// handed over must be within the limits and made of fields with a known
// kind; each field's value must read through the value readers without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record_file.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void on_record(parsed_record *r)
{
    check(r->record_type >= RECORD_VHUB && r->record_type <= RECORD_SERVICETYPE, "record type");
    check(r->num_fields >= 2 && r->num_fields <= RECORD_MAX_FIELDS + 1, "field count");
    for (int i = 0; i < r->num_fields - 1; ++i) {
        const parsed_field &f = r->fields[i];
        check(f.field_type >= VALUE_ADDRESS_MASK && f.field_type <= VALUE_STRING, "value kind");
        check(std::memchr(f.field_name, 0, sizeof f.field_name) != nullptr, "name terminated");
        check(std::memchr(f.field_value, 0, sizeof f.field_value) != nullptr, "value terminated");
        check(f.field_name[0] != '\0' && f.field_value[0] != '\0', "name and value present");
        char buf[RECORD_FIELD_VALUE_SIZE];
        int a, b, c, d, m;
        double x;
        get_string(buf, sizeof buf, f.field_value);
        get_numerical_value(&a, f.field_value);
        get_float_value(&x, f.field_value);
        get_numerical_value_range(&a, &b, f.field_value);
        get_ip_address(&a, &b, &c, &d, f.field_value);
        get_special_ip_address(&a, &b, &c, &d, &m, f.field_value);
        get_protocol_value(&a, f.field_value);
    }
    check_record_for_complete_fields(r, r);
}

void on_error(const char *message, int line)
{
    check(message != nullptr && line >= 1, "error has a message and a line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pull_records_from_memory(reinterpret_cast<const char *>(data), size, on_record, on_error);
    return 0;
}
