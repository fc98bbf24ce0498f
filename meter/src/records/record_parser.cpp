// Grammar of the record-file language, with its actions and error recovery:
//
//   file   : [one stray character] record+
//   record : opener field+ closer
//   field  : field-name value
//
// Every action runs as soon as its token is read. At a token that fits no
// rule the record being built is dropped and tokens are skipped up to the
// next opener (the offending token itself may be that opener) or the end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "record_file.h"
#include "record_scanner.h"

namespace vexo {
namespace {

constexpr size_t kMaxFileBytes = 64u << 20; // a record file is a few KB; refuse runaway input

int kind_of(Token t)
{
    switch (t) {
    case Token::AddressMask: return VALUE_ADDRESS_MASK;
    case Token::Address: return VALUE_ADDRESS;
    case Token::Number: return VALUE_NUMBER;
    case Token::All: return VALUE_ALL;
    case Token::Range: return VALUE_RANGE;
    case Token::String: return VALUE_STRING;
    default: return 0;
    }
}

int record_type_of(Token t)
{
    switch (t) {
    case Token::VhubOpener: return RECORD_VHUB;
    case Token::EnrichOpener: return RECORD_ENRICH;
    case Token::ServiceTypeOpener: return RECORD_SERVICETYPE;
    default: return 0;
    }
}

// The record under construction and the two handlers of one parse.
class RecordBuilder {
public:
    RecordBuilder(record_handler_fn on_record, record_error_handler_fn on_error)
        : the_record_handler(on_record), the_error_handler(on_error),
          the_parsed_record(std::make_unique<parsed_record>()) {}

    // Fields are cleared as they are filled: a record is 20 KB, most use a few fields.
    void init_record(int type, int line)
    {
        the_parsed_record->record_type = type;
        the_parsed_record->line = line;
        the_parsed_record->num_fields = 0;
        current_field = 0;
        refused = false;
    }

    void add_identifier(std::string_view name, int line)
    {
        if (refused)
            return;
        if (current_field >= RECORD_MAX_FIELDS)
            return refuse("more than 64 fields", line);
        if (name.size() >= RECORD_FIELD_NAME_SIZE)
            return refuse("field name longer than 63 characters", line);
        parsed_field &f = the_parsed_record->fields[current_field];
        std::memset(&f, 0, sizeof f);
        std::memcpy(f.field_name, name.data(), name.size());
    }

    void add_value(std::string_view text, int kind, int line)
    {
        if (refused)
            return;
        if (text.size() >= RECORD_FIELD_VALUE_SIZE)
            return refuse("value longer than 255 characters", line);
        parsed_field &f = the_parsed_record->fields[current_field];
        f.field_type = kind;
        f.line = line;
        std::memcpy(f.field_value, text.data(), text.size());
        ++current_field;
    }

    void finalise_record()
    {
        the_parsed_record->num_fields = current_field + 1;
        if (!refused && the_record_handler != nullptr && current_field > 0)
            the_record_handler(the_parsed_record.get());
    }

    void yyerror(const char *message, int line)
    {
        if (the_error_handler != nullptr)
            the_error_handler(message, line);
    }

private:
    void refuse(const char *why, int line)
    {
        refused = true;
        yyerror(("record refused: " + std::string(why)).c_str(), line);
    }

    record_handler_fn the_record_handler;
    record_error_handler_fn the_error_handler;
    std::unique_ptr<parsed_record> the_parsed_record;
    int current_field = 0;
    bool refused = false;
};

class RecordParser {
public:
    RecordParser(std::string_view input, RecordBuilder &builder) : scanner_(input), b_(builder) {}

    void parse()
    {
        for (;;) {
            Lexeme lex = scanner_.next();
            if (!step(lex) || lex.token == Token::End)
                return;
        }
    }

private:
    enum class State { Start, BetweenRecords, AfterOpener, AfterName, InRecord, Recovering };

    // Runs one token; false when the parse ends.
    bool step(const Lexeme &lex)
    {
        const Token t = lex.token;
        switch (state_) {
        case State::Start:
            if (t == Token::Other) {
                accept();
                state_ = State::BetweenRecords;
                return true;
            }
            return between(lex);
        case State::BetweenRecords:
            return between(lex);
        case State::AfterOpener:
            if (t == Token::FieldName)
                return name(lex);
            return error(lex);
        case State::AfterName:
            if (kind_of(t) != 0) {
                accept();
                b_.add_value(lex.text, kind_of(t), lex.line);
                state_ = State::InRecord;
                return true;
            }
            return error(lex);
        case State::InRecord:
            if (t == Token::FieldName)
                return name(lex);
            if (t == Token::Closer) {
                accept();
                b_.finalise_record();
                records_ = true;
                state_ = State::BetweenRecords;
                return true;
            }
            return error(lex);
        case State::Recovering:
            if (record_type_of(t) != 0)
                return open(lex);
            return t != Token::End; // skipped; the end ends the parse
        }
        return false;
    }

    // Between records an opener starts one; the end is fine once a record was read.
    bool between(const Lexeme &lex)
    {
        if (record_type_of(lex.token) != 0)
            return open(lex);
        if (lex.token == Token::End && records_)
            return false;
        return error(lex);
    }

    bool open(const Lexeme &lex)
    {
        accept();
        b_.init_record(record_type_of(lex.token), lex.line);
        state_ = State::AfterOpener;
        return true;
    }

    bool name(const Lexeme &lex)
    {
        accept();
        b_.add_identifier(lex.text, lex.line);
        state_ = State::AfterName;
        return true;
    }

    void accept()
    {
        if (accepted_since_error_ < 3)
            ++accepted_since_error_;
    }

    // A token that fits no rule: report it (unless an error was reported
    // fewer than three accepted tokens ago), drop the record, and resume
    // with this very token in recovery.
    bool error(const Lexeme &lex)
    {
        if (accepted_since_error_ >= 3)
            b_.yyerror("parse error", lex.line);
        accepted_since_error_ = 0;
        records_ = true; // the broken record stands in for a record of the file
        state_ = State::Recovering;
        return step(lex);
    }

    RecordScanner scanner_;
    RecordBuilder &b_;
    State state_ = State::Start;
    bool records_ = false;
    int accepted_since_error_ = 3; // no error yet: the first one is reported
};

} // namespace
} // namespace vexo

extern "C" {

int pull_records_from_memory(const char *data, size_t length, record_handler_fn on_record,
                             record_error_handler_fn on_error)
{
    if (on_record == nullptr || on_error == nullptr || (data == nullptr && length > 0))
        return 1;
    vexo::RecordBuilder builder(on_record, on_error);
    vexo::RecordParser parser(std::string_view(data == nullptr ? "" : data, length), builder);
    parser.parse();
    return 0;
}

int pull_records_from_file(const char *file_name, record_handler_fn on_record, record_error_handler_fn on_error)
{
    if (on_record == nullptr || on_error == nullptr || file_name == nullptr) {
        errno = EINVAL;
        return 1;
    }
    FILE *f = std::fopen(file_name, "re");
    if (f == nullptr)
        return 1;
    std::string bytes;
    char chunk[65536];
    size_t n;
    bool too_large = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (bytes.size() + n > vexo::kMaxFileBytes) {
            too_large = true;
            break;
        }
        bytes.append(chunk, n);
    }
    int read_error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (too_large || read_error != 0) {
        std::string message = too_large ? "parse error: input file larger than 64 MiB"
                                        : "parse error: read error: " + std::string(std::strerror(read_error));
        on_error(message.c_str(), 1);
        return 0;
    }
    // A UTF-8 byte-order mark, as some editors save one, is no part of the
    // text: dropped as the other configuration files drop it.
    const size_t mark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return pull_records_from_memory(bytes.data() + mark, bytes.size() - mark, on_record, on_error);
}

} // extern "C"
