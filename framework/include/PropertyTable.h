/*
 * Framework property tables and property modules.
 *
 * Every setting of the framework and of each monitor is a core-library
 * property (LumoZepProp.h) made with a default and usually bound to a
 * command-line option. Settings are declared as static tables of
 * PropertyTableRow that definePropertyTable applies, and grouped into
 * property modules. Each module has
 *   a define step     run by monitorInitialise, before the command line is
 *                     read: makes the module's properties;
 *   an init step      run by monitorProcessArguments, after it: reads the
 *                     final values into the framework;
 *   a terminate step  run by monitorShutdown.
 * The order in which start-up calls the steps is fixed in LumoMonitor.h.
 * The bridge link's module is in LumoBridgeLink.h, the previous-fields
 * module in LumoForward.h.
 *
 * Step results: 0 success; 1 a step failed; 7 a property could not be made,
 * 8 an option could not be defined, 9 a default could not be set; 10 a
 * property could not be read.
 */
#ifndef LUMO_PROPERTY_TABLE_H
#define LUMO_PROPERTY_TABLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Step codes shared by the property modules and the start-up sequence. */
enum FrameworkStepCode {
    STEP_OK = 0,
    STEP_FAILED = 1,
    STEP_REDIRECT_FAILED = 4,
    STEP_CORE_FAILED = 5,
    STEP_PROPERTY_CREATE = 7,
    STEP_OPTION_DEFINE = 8,
    STEP_PROPERTY_SET = 9,
    STEP_PROPERTY_READ = 10,
    STEP_ARGUMENTS = 11,
    STEP_BRIDGE_LINK = 14,
    STEP_MUTEX = 17,
    STEP_CONFIGURATION = 19
};

/* Kinds of a row's option. */
#define PROPERTY_ARG_FLAG 1   /* takes no value, sets flagValue */
#define PROPERTY_ARG_OPTION 2 /* takes the next command-line word */

/*
 * One setting. A table ends at a row whose name is null.
 *   name         property name
 *   type         1 INT, 2 STRING, 3 FLOAT (LumoZepType)
 *   defaultText  default as text (atoi / atof for INT and FLOAT); null: ""
 *   argument     option text ("-maxcca"), or null for no option
 *   help         option help text, or null (then the option is not listed
 *                in the usage text)
 *   argumentKind PROPERTY_ARG_FLAG or PROPERTY_ARG_OPTION
 *   flagValue    text of the value a flag sets (converted like the
 *                default), or null (0 for numbers)
 */
typedef struct PropertyTableRow {
    const char *name;
    int type;
    const char *defaultText;
    const char *argument;
    const char *help;
    int argumentKind;
    const char *flagValue;
} PropertyTableRow;

/*
 * definePropertyTable - for each row until the null name: creates the
 * property (one that exists already is accepted and gets its default again),
 * sets the default, and defines the option when the row has one.
 * Returns 0; 7 (Error "Failed to create property: %s - %s%d"), 9 (Error
 * "Failed to set property %s") or 8 (Error "%s %s initialisation failed")
 * at the first row that fails. A null table returns 0.
 */
int definePropertyTable(const PropertyTableRow *rows);

/* The framework's common table: ConfigurationCheckInterval, FullHostInfo,
 * NewProfileCheckMultiple, Transx and Pause. */
extern const PropertyTableRow frameworkPropertyTable[];

/* ---- datalog module: DatalogFormat, DatalogNameFormat ---- */

/* The default of DatalogFormat that datalogDefine gives (monitors differ).
 * Null restores the built-in "$lookupTime (seconds)|$connectTime
 * (seconds)|$responseTime (seconds)|$downloadTime (seconds)". The text is
 * copied. */
void setDatalogFormatDefault(const char *text);
int datalogDefine(void);
/* Reads DatalogNameFormat (no value: 1), sets datalogNaming, logs the
 * datalog description (parseDatalogFormat(null)). 0 or 1. */
int datalogInit(void);
int datalogTerm(void);

/* Datalog file naming: 0 hour, 1 day, 2 month, 3 year, 4 never. */
extern int datalogNaming;
/* The naming mode for a DatalogNameFormat text by its first character
 * (h, d, m, y, n); anything else (and null) is day with a Warning. Also
 * stores it in datalogNaming. */
int datalogNameMode(const char *text);
/* Builds the datalog description from the fixed prefix and `text` (null:
 * the DatalogFormat property) and logs its format, name and unit lists. */
void parseDatalogFormat(const char *text);

/* ---- discrete-value classification module: IgnoreUnmatchedDVC ---- */

extern int ignoreUnmatchedDvc;
int dvcDefine(void);
/* Reads IgnoreUnmatchedDVC into ignoreUnmatchedDvc and the classifier
 * (dvcSetIgnoreUnmatched). 0, or 1 when it cannot be read. */
int dvcInit(void);
int dvcTerm(void);

/* ---- user and group module: UserID, GroupID ---- */

int uidGidDefine(void);
/*
 * uidGidInit - with a UserID given: records the ids for the files the
 * monitor makes, gives the message log file to them through its open
 * descriptor (never by path), and, unless setSkipUserChange(1) was called,
 * switches the whole process to the user and group for good (supplementary
 * groups, real, effective and saved ids; root cannot be regained).
 * Without a user: nothing changes. Returns 0, or 1 when a property cannot
 * be read, a lookup fails or the switch fails.
 */
int uidGidInit(void);
int uidGidTerm(void);

/* ---- identifier checksum module: IdentifierChecksumFields ---- */

/* The IdentifierChecksumFields value read by identChecksumInit (malloc'd,
 * owned here; null before). */
extern char *identifierChecksumFields;
int identChecksumDefine(void);
/* 0, or 10 when the property cannot be read or has no value. */
int identChecksumInit(void);
/* Frees identifierChecksumFields. 0. */
int identChecksumTerm(void);

/* ---- output module (monitors that save results): OutputDirectory,
 *      OutputResult ---- */

/* The OutputDirectory default is {home}/var/vdx, built at run time. */
int outputDefine(void);
int outputInit(void);
int outputTerm(void);

/* ---- message log ---- */

/*
 * setupMessageLog - the level from MessageLevel (case-blind prefixes:
 * "debu" 1, "war" 3, "inf" 2, "erro" 4, "fata" 5; anything else 3 with
 * Warning "Unknown message level '%s' - using WARNING level") and the stream
 * from MessageLog: "stdout" and "stderr" (case-blind) name the standard
 * streams; any other value is a file opened for appending (created 0640),
 * never through a symbolic link. When it cannot be opened: Error "Can't open
 * logfile %s - %s" and the stream stays as it was.
 * Returns 0, or 10 when a property cannot be read.
 */
int setupMessageLog(void);

#ifdef __cplusplus
}
#endif
#endif
