/*
 * Meter constants: the values a record file reaches as "@Name".
 *
 *   MeterName, MeterBinary, MeterLocationValue  given at initialisation
 *   MeterHostName       the host name, or "localhost"
 *   MeterHostIP         METERIP when set, else the first IPv4 address of
 *                       the host name, else "127.0.0.1"
 *   MeterHostIPNumber   "%u" of MeterHostIP as a number, first byte most significant
 *
 * Names compare without regard to case. Texts keep at most 511 characters.
 * Set up once at module start, before other threads read them.
 */
#ifndef VEXO_METER_CONSTANTS_H
#define VEXO_METER_CONSTANTS_H

#ifdef __cplusplus
extern "C" {
#endif

#define METER_CONSTANT_SIZE 512
#define METER_NO_CONSTANT "NULL"

/* Sets every constant (and the support library's directories). */
void initialise_meter_constants(const char *this_meter_name, const char *this_meter_binary,
                                const char *this_meter_location_value);

/* The constant's text (owned by the engine), or "NULL" with an error line for an unknown name. */
const char *get_meter_constant(const char *name);
/* 1 when `name` names a constant, else 0; logs nothing. */
int meter_constant_known(const char *name);

#ifdef __cplusplus
}
#endif
#endif
