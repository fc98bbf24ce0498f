/*
 * Settings of one metering module, read from its properties file.
 *
 * File: one setting per line, `Key: "value"`; lines starting with "#" are
 * comments. Keys (case matters): "Mapping.File", "Name", "TibRv.Service",
 * "TibRv.Daemon", "TibRv.Network"; others are logged at debug and ignored.
 * A key given twice keeps its last value. Lines hold at most 511 characters:
 * a longer line is refused whole (error line) and makes the result 1.
 */
#ifndef VEXO_MODULE_PROPS_H
#define VEXO_MODULE_PROPS_H

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_PROPS_TEXT_SIZE 512

typedef struct module_props {
    char rgchMappingfile[MODULE_PROPS_TEXT_SIZE]; /* first: a pointer to the record is the path too */
    int rgchMessagelevel;                         /* message level while reading; the caller fills it */
    char rgchName[MODULE_PROPS_TEXT_SIZE];        /* Rendezvous transport description */
    char rgchService[MODULE_PROPS_TEXT_SIZE];
    char rgchNetwork[MODULE_PROPS_TEXT_SIZE];
    char rgchDaemon[MODULE_PROPS_TEXT_SIZE];
} module_props;

/* Empties the texts (the level is kept), Service "9504", Daemon "tcp:9504"; 0. */
int initialise_module_props(module_props *props);

/*
 * The defaults, the message log's level set to rgchMessagelevel, then the
 * file. 0; 1 when the file cannot be opened (defaults stay) or a line was
 * refused (the other lines still apply).
 */
int initialise_module_props_from_file(module_props *props, const char *path);

#ifdef __cplusplus
}
#endif
#endif
