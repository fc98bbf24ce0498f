// Command-line options bound to properties, and the processing of a command
// line: default < properties file < command line.
#include "ZepContainer.h"
#include "LumoZepInternal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int kArgChains = 127;

// Null until _LumoZepArgInitialise succeeds and null again after _LumoZepArgShutdown; the
// functions here test it to tell whether options can be used. No lock is taken around it in this
// code.
HashTable g_args = nullptr;

// "-name" and "-propsfile" have no row in kStandardOptions: LumoZepArgumentProcess looks for them
// itself and _LumoZepArgHelp prints them itself. An option defined in the table under either name
// would not be applied, because the main loop skips both before it looks anything up.
const char *const kNameOption = "-name";
const char *const kNameHelp = "The name of the monitor";
const char *const kPropsFileOption = "-propsfile";
const char *const kPropsFileHelp = "The properties file to use";
const char *const kHelpOption = "-help";
// What operators type for help elsewhere: taken as "-help" (usage, exit 0)
// rather than as an unknown option that lets the program start.
const char *const kHelpAliases[] = {"-h", "--help"};
// Appended to the help of an option that sets a secret.
const char *const kSecretHelp =
    " (better set in the properties file: other users can read the command line)";

// Hashes the option text alone, the same field argCompare compares. The two must stay in step, or
// findArg could miss an entry that is in the table.
unsigned int argHash(const void *item, void *)
{
    return HashString2(static_cast<const _LumoZepArg *>(item)->argument, nullptr);
}

int argCompare(const void *key, const void *item, void *)
{
    return std::strcmp(static_cast<const _LumoZepArg *>(key)->argument,
                       static_cast<const _LumoZepArg *>(item)->argument);
}

// Looks up with a stack key that has only `argument` filled in, which suffices because argHash and
// argCompare read no other field. The cast drops const only to fit the struct. The result is the
// table's own entry, so the caller must not free it.
LumoZepArg findArg(const char *argument)
{
    if (!g_args || !argument)
        return nullptr;
    _LumoZepArg key{};
    key.argument = const_cast<char *>(argument);
    return static_cast<LumoZepArg>(HashFind(g_args, &key));
}

// Also releases a half-built entry from LumoZepArgumentDefine, whose unset texts are null. The
// value of a STRING flag is not freed, since it is the definer's pointer and not a copy.
void freeArg(void *item, void *)
{
    auto *arg = static_cast<LumoZepArg>(item);
    std::free(arg->argument);
    std::free(arg->property);
    std::free(arg->help);
    HashFree(arg);
}

// Whole-argument decimal conversion: no sign-only, no trailing text, within int.
bool parseInt(const char *text, int *out, bool *range_error)
{
    *range_error = false;
    // strtol would skip leading white space, so " 5" has to be refused here; "-5" and "+5" still
    // pass.
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text)))
        return false;
    // strtol sets errno only on failure, so an ERANGE left by an earlier call would otherwise
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    // Where long is wider than int, 3000000000 converts without ERANGE yet exceeds INT_MAX
    // (2147483647), so both tests are needed. Syntax was checked first: "99999999999x" is reported
    // as not a number, not as out of range.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        *range_error = true;
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Whole-argument floating conversion to a finite double.
bool parseFloat(const char *text, double *out, bool *range_error)
{
    *range_error = false;
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    char *end = nullptr;
    double value = std::strtod(text, &end);
    // strtod accepts the words "nan" and "inf": the first counts as not a number here, the second
    // falls through to the range error below.
    if (end == text || *end != '\0' || std::isnan(value))
        return false;
    // "1e999" ends here. So does "1e-400" where strtod reports underflow with ERANGE, as glibc
    // does.
    if (errno == ERANGE || std::isinf(value)) {
        *range_error = true;
        return false;
    }
    *out = value;
    return true;
}

void reportBadNumber(const LumoZepArg opt, const char *value, bool range_error)
{
    if (range_error)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Option %s: argument %s is out of range - ignored",
                      opt->argument, value);
    else
        LumoZepMsgLog(LumoZepMSG_ERROR, "Option %s: argument %s is not a number - ignored",
                      opt->argument, value);
}

// Finishes each attempt to set a property from an option. Only a successful set marks the property
// explicit, so a refused value does not shield a path from being derived again by a later Name.
void reportSet(const LumoZepArg opt, LumoZepError status)
{
    if (status == LumoZepOK)
        _LumoZepPropMarkExplicit(opt->property);
    else
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error setting property %s: %s", opt->property,
                      LumoZepStrError(status));
}

// Applies one option; `value` is the argument behind it (null when none).
// Returns how many arguments it consumed behind the option itself.
int _LumoZepArgProcess(const LumoZepArg opt, const char *value)
{
    LumoZepType type;
    // A flag ignores `value` and returns 0 on each path, so the argument behind it is processed as
    // an option in its own right.
    if (opt->kind == LumoZepARG_FLAG) {
        if (LumoZepPropGetType(opt->property, &type) != LumoZepOK) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Property %s for option %s does not exist",
                          opt->property, opt->argument);
            return 0;
        }
        // The value is passed by the property's type: a flag of another type
        // would hand the wrong kind of argument to the setter.
        if (type != opt->type) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Option %s does not match the type of property %s",
                          opt->argument, opt->property);
            return 0;
        }
        // Stays a failure if the type matches none of the cases, so reportSet logs an error
        // instead of marking a property that was not set.
        LumoZepError status = LumoZepFAIL;
        // LumoZepPropSetValue is variadic and reads its argument by the property's type, so each
        // case must pass the matching union member.
        switch (type) {
        case LumoZepTYPE_INT: status = LumoZepPropSetValue(opt->property, opt->value.integer); break;
        case LumoZepTYPE_FLOAT: status = LumoZepPropSetValue(opt->property, opt->value.real); break;
        case LumoZepTYPE_STRING: status = LumoZepPropSetValue(opt->property, opt->value.string); break;
        case LumoZepTYPE_GENERIC: status = LumoZepPropSetValue(opt->property, opt->value.generic); break;
        }
        reportSet(opt, status);
        return 0;
    }

    // Happens only when nothing follows the option. Otherwise the next argument is taken as the
    // value even if it looks like an option: "-count -quiet" reports "-quiet" as not a number and
    // consumes it.
    if (!value) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Option %s used without argument", opt->argument);
        return 0;
    }
    if (LumoZepPropGetType(opt->property, &type) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Property %s for option %s does not exist",
                      opt->property, opt->argument);
        // The value is consumed although nothing was set; otherwise it would be reported next as
        // an unknown option.
        return 1;
    }
    bool range_error = false;
    // The property's type decides the conversion, not opt->type, so the setter gets the kind of
    // argument it expects even if the option was defined with another type.
    switch (type) {
    case LumoZepTYPE_INT: {
        int number = 0;
        if (!parseInt(value, &number, &range_error))
            reportBadNumber(opt, value, range_error);
        else
            reportSet(opt, LumoZepPropSetValue(opt->property, number));
        break;
    }
    case LumoZepTYPE_FLOAT: {
        double number = 0.0;
        if (!parseFloat(value, &number, &range_error))
            reportBadNumber(opt, value, range_error);
        else
            reportSet(opt, LumoZepPropSetValue(opt->property, number));
        break;
    }
    case LumoZepTYPE_STRING:
        reportSet(opt, LumoZepPropSetValue(opt->property, value));
        break;
    case LumoZepTYPE_GENERIC:
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant set generic property %s via command line",
                      opt->property);
        break;
    }
    // A refused value counts as consumed too, for the same reason as above.
    return 1;
}

// The option an argument names: its own, or "-help" for a help alias that
// no program defined for itself.
LumoZepArg optionNamed(const char *argument)
{
    // The table is asked first, so a program that defines its own "-h" keeps it and the alias does
    // not apply.
    if (LumoZepArg opt = findArg(argument))
        return opt;
    for (const char *alias : kHelpAliases)
        if (std::strcmp(argument, alias) == 0)
            return findArg(kHelpOption);
    return nullptr;
}

// Index of the first `option` in argv, or 0 when absent.
int findFirst(int argc, char **argv, const char *option)
{
    // The search starts behind the program name, which leaves 0 free to mean "absent" and lets
    // callers test the result directly in an if.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], option) == 0)
            return i;
    return 0;
}

// A property that cannot be read counts as 0, so a missing "Help" or "Version" means the action
// was not asked for.
int intProperty(const char *name)
{
    int value = 0;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK)
        return 0;
    return value;
}

// An unreadable Name counts as different, which makes the caller set it again. The text read is a
// heap copy and is freed here.
bool nameDiffersFrom(const char *wanted)
{
    char *current = nullptr;
    if (LumoZepPropGetValue("Name", &current) != LumoZepOK)
        return true;
    bool differs = std::strcmp(current, wanted) != 0;
    std::free(current);
    return differs;
}

struct HelpLayout {
    int width;
};

// First pass of the help: finds the longest option text. Entries without help are not printed, so
// they must not widen the column.
int measureOption(void *item, void *data)
{
    auto *arg = static_cast<LumoZepArg>(item);
    auto *layout = static_cast<HelpLayout *>(data);
    if (arg->help) {
        int len = static_cast<int>(std::strlen(arg->argument));
        if (len > layout->width)
            layout->width = len;
    }
    return 0;
}

// Second pass, using the width measured before. The warning about secrets is limited to options
// that take a value, since a flag puts no secret on the command line.
int printOption(void *item, void *data)
{
    auto *arg = static_cast<LumoZepArg>(item);
    auto *layout = static_cast<HelpLayout *>(data);
    if (arg->help)
        std::fprintf(stderr, "\t%-*s %s%s\n", layout->width, arg->argument, arg->help,
                     arg->kind == LumoZepARG_OPTION && _LumoZepPropIsSecret(arg->property) ? kSecretHelp : "");
    return 0;
}

// A secret given on the command line is readable by every local user (ps,
// /proc/PID/cmdline) for as long as the program runs: once read, its bytes
// are overwritten where they stand, which is the memory those show.
void wipeArgument(char *argument)
{
    if (argument == nullptr)
        return;
    // volatile keeps the compiler from dropping writes that nothing reads later. The terminator
    // stays, so the length does not change: "abc" becomes "xxx".
    for (volatile char *p = argument; *p != '\0'; ++p)
        *p = 'x';
}

struct StandardOption {
    const char *argument;
    const char *property;
    const char *help;
    LumoZepArgumentKind kind;
    LumoZepType type;
};

// A null help text keeps an option out of the usage text while it still works, as with
// "-dumpprops". The flags have no value column because _LumoZepArgInitialise gives each of them
// the value 1.
const StandardOption kStandardOptions[] = {
    {"-manager", "Manager", "Management application name", LumoZepARG_OPTION, LumoZepTYPE_STRING},
    {"-messagelog", "MessageLog", "The message log to use - can be \"stderr\" or \"stdout\"",
     LumoZepARG_OPTION, LumoZepTYPE_STRING},
    {"-messagelevel", "MessageLevel", "The level of messaging to use - default is WARNING",
     LumoZepARG_OPTION, LumoZepTYPE_STRING},
    {"-version", "Version", "Show version information", LumoZepARG_FLAG, LumoZepTYPE_INT},
    {kHelpOption, "Help", "Display this help text", LumoZepARG_FLAG, LumoZepTYPE_INT},
    {"-dumpprops", "ZepDumpProps", nullptr, LumoZepARG_FLAG, LumoZepTYPE_INT},
    {"-msgdailylog", "MsgDailyLog", "Turn on daily log file", LumoZepARG_FLAG, LumoZepTYPE_INT},
    {"-msgtimelog", "MsgTimeLog", "Time after which daily log is created (hhmm)",
     LumoZepARG_OPTION, LumoZepTYPE_STRING},
    {"-pidfile", "PidFile", "File in which to save the PID", LumoZepARG_OPTION,
     LumoZepTYPE_STRING},
    {"-bridgeipaddress", "BridgeIPAddress", nullptr, LumoZepARG_OPTION, LumoZepTYPE_STRING},
    {"-networktimeout", "NetworkTimeout", "NetworkTimeout for AlertBase connection",
     LumoZepARG_OPTION, LumoZepTYPE_INT},
};

} // namespace

extern "C" {

// Adds one option to the table. The option, property and help texts are copied, so the caller may
// release them afterwards. The property need not exist yet: it is looked up when the option is
// applied.
LumoZepError LumoZepArgumentDefine(const char *argument, const char *property, const char *help,
                                   LumoZepArgumentKind kind, int type, ...)
{
    if (!g_args)
        return LumoZepERROR_NOT_INITED;
    if (!argument || !property)
        return LumoZepERROR_NULL_POINTER;
    // A second "-pidfile" is accepted quietly and the first definition stays in force; any other
    // duplicate is an error.
    if (findArg(argument))
        return std::strcmp(argument, "-pidfile") == 0 ? LumoZepOK : LumoZepERROR_ARG_EXISTS;
    // Must come before the variable argument is read, because `type` decides what va_arg fetches.
    if ((kind != LumoZepARG_FLAG && kind != LumoZepARG_OPTION) || type < LumoZepTYPE_INT ||
        type > LumoZepTYPE_GENERIC)
        return LumoZepERROR_INTERNAL;

    LumoZepValueUnion flag{};
    // An OPTION is defined without a trailing argument, and calling va_arg for one that was not
    // passed is undefined behaviour.
    if (kind == LumoZepARG_FLAG) {
        va_list args;
        va_start(args, type);
        switch (type) {
        case LumoZepTYPE_INT: flag.integer = va_arg(args, int); break;
        case LumoZepTYPE_FLOAT: flag.real = va_arg(args, double); break;
        // A STRING flag value is kept as the pointer given.
        case LumoZepTYPE_STRING: flag.string = va_arg(args, char *); break;
        case LumoZepTYPE_GENERIC: flag.generic = va_arg(args, void *); break;
        }
        va_end(args);
    }

    auto *arg = static_cast<LumoZepArg>(HashAlloc(sizeof(_LumoZepArg)));
    if (!arg)
        return LumoZepERROR_MALLOC_FAILED;
    // Zeroing first lets freeArg clean up after a failed strdup, because free accepts the null
    // pointers.
    std::memset(arg, 0, sizeof(*arg));
    arg->argument = strdup(argument);
    arg->property = strdup(property);
    arg->help = help ? strdup(help) : nullptr;
    if (!arg->argument || !arg->property || (help && !arg->help)) {
        freeArg(arg, nullptr);
        return LumoZepERROR_MALLOC_FAILED;
    }
    arg->kind = kind;
    arg->type = static_cast<LumoZepType>(type);
    arg->value = flag;
    // From here the table owns the entry, and _LumoZepArgShutdown releases it through freeArg.
    HashInsert(g_args, arg);
    return LumoZepOK;
}

// Creates the table and fills it with the standard options. A repeated call returns LumoZepOK and
// leaves the options defined so far in place.
LumoZepError _LumoZepArgInitialise(void)
{
    if (g_args)
        return LumoZepOK;
    g_args = HashCreate(kArgChains, argHash, nullptr, argCompare, nullptr);
    if (!g_args)
        return LumoZepERROR_MALLOC_FAILED;
    // The two calls differ because only a flag carries the trailing value, here 1, which
    // intProperty later reads as "asked for".
    for (const StandardOption &o : kStandardOptions) {
        LumoZepError status =
            o.kind == LumoZepARG_FLAG
                ? LumoZepArgumentDefine(o.argument, o.property, o.help, o.kind, o.type, 1)
                : LumoZepArgumentDefine(o.argument, o.property, o.help, o.kind, o.type);
        if (status != LumoZepOK) {
            // Leaves no partly filled table behind: g_args is null again, so a later call starts
            // afresh instead of returning LumoZepOK early.
            _LumoZepArgShutdown();
            return status;
        }
    }
    return LumoZepOK;
}

LumoZepError _LumoZepArgShutdown(void)
{
    if (!g_args)
        return LumoZepERROR_NOT_INITED;
    HashDestroy(g_args, freeArg, nullptr);
    // Without this, later calls would use the destroyed table and _LumoZepArgInitialise would take
    // it for a live one.
    g_args = nullptr;
    return LumoZepOK;
}

// Prints the usage text to standard error in two walks over the table, one to measure and one to
// print. The width starts at the 10 characters of "-propsfile", which is not in the table;
// "-networktimeout" raises it to at least 15.
void _LumoZepArgHelp(const char *program)
{
    const bool monitor = _LumoZepProbeIsMonitor() != 0;
    HelpLayout layout{static_cast<int>(std::strlen(kPropsFileOption))};
    if (monitor && static_cast<int>(std::strlen(kNameOption)) > layout.width)
        layout.width = static_cast<int>(std::strlen(kNameOption));
    if (g_args)
        HashWalk(g_args, measureOption, &layout, 0, nullptr);

    std::fprintf(stderr, "Usage: %s [options]\n\nwhere options can be:\n\n",
                 program ? program : "");
    if (monitor)
        std::fprintf(stderr, "\t%-*s %s\n", layout.width, kNameOption, kNameHelp);
    std::fprintf(stderr, "\t%-*s %s\n", layout.width, kPropsFileOption, kPropsFileHelp);
    if (g_args)
        HashWalk(g_args, printOption, &layout, 1, nullptr);
    std::fflush(stderr);
}

LumoZepError LumoZepArgumentProcess(int argc, char **argv)
{
    if (!g_args || argc <= 0 || !argv)
        return LumoZepERROR_NULL_POINTER;

    // -name first: the properties file to read depends on it.
    const char *cmd_name = nullptr;
    if (int i = findFirst(argc, argv, kNameOption)) {
        if (i + 1 < argc && argv[i + 1]) {
            // Points into argv and is not a copy; it is used again after the properties file has
            // been read.
            cmd_name = argv[i + 1];
            LumoZepError status = _LumoZepSetName(cmd_name);
            if (status != LumoZepOK)
                return status;
        } else {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Option -name used without argument");
        }
    }
    if (int i = findFirst(argc, argv, kPropsFileOption)) {
        if (i + 1 < argc && argv[i + 1]) {
            // Marked explicit before the file is read, so that a Name found in the file does not
            // derive another PropsFile path over it.
            if (LumoZepPropSetValue("PropsFile", argv[i + 1]) == LumoZepOK)
                _LumoZepPropMarkExplicit("PropsFile");
        } else {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Option -propsfile used without argument");
        }
    }

    _LumoZepPropReadFile();

    // The command line wins over the file, Name included: a Name from the
    // file is replaced again, and the paths derived from it with it (paths
    // that the file or the command line set explicitly stay).
    if (cmd_name && nameDiffersFrom(cmd_name)) {
        // With "-name a" and a file that says Name b, the file has just switched the name to b and
        // this puts a back. When the names agree, the call is skipped.
        LumoZepError status = _LumoZepSetName(cmd_name);
        if (status != LumoZepOK)
            return status;
    }

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg)
            continue;
        // Both were applied before the file was read, so here they are passed over together with
        // their value. If the value is missing, the extra step merely ends the loop.
        if (std::strcmp(arg, kNameOption) == 0 || std::strcmp(arg, kPropsFileOption) == 0) {
            ++i;
            continue;
        }
        LumoZepArg opt = optionNamed(arg);
        if (!opt) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Unknown option: %s", arg);
            continue;
        }
        const int used = _LumoZepArgProcess(opt, i + 1 < argc ? argv[i + 1] : nullptr);
        // Wiping has to wait until _LumoZepArgProcess has read the same bytes. A positive count
        // also proves that argv[i + 1] exists, since 0 is returned for a missing value. A value
        // that was refused is wiped as well.
        if (used > 0 && opt->kind == LumoZepARG_OPTION && _LumoZepPropIsSecret(opt->property))
            wipeArgument(argv[i + 1]);
        // For "-count 5" at index 1, `used` is 1: i becomes 2 here and 3 in the loop header, so
        // "5" is not looked up as an option.
        i += used;
    }

    // Tested only after the whole line is applied, so the position of "-help" does not matter and
    // the dump comes after the file and all options. If several are set, help wins over version,
    // and version over the dump.
    if (intProperty("Help")) {
        _LumoZepArgHelp(argv[0]);
        std::exit(0);
    }
    if (intProperty("Version")) {
        _LumoZepPrintProbeVersion();
        std::fflush(stderr);
        std::exit(0);
    }
    if (intProperty("ZepDumpProps")) {
        _LumoZepPropDump();
        std::fflush(stderr);
        std::exit(0);
    }
    return LumoZepOK;
}

} // extern "C"
