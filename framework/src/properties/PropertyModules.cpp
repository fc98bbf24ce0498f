// The small property modules: discrete-value classification, identifier
// checksum and the output directory.
#include "PropertyTable.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "Dvc.h"
#include "LumoZepUtils.h"
#include "MonitorInternal.h"

using lumo::monitor::OwnedText;

extern "C" {
// Supplies the define, init and term steps of three small property modules. Each define step
// registers its rows through definePropertyTable; the first two init steps then read the values
// back into the globals here, so define must come first. The output module only registers its
// properties, and its other two steps just report success.
int ignoreUnmatchedDvc = 0;
char *identifierChecksumFields = nullptr;
}

// ---- discrete-value classification ----

extern "C" int dvcDefine(void)
{
    static const PropertyTableRow rows[] = {
        {"IgnoreUnmatchedDVC", 1, "0", "-ignoreunmatcheddvc",
         "If fail to match on DVC element, ignore that DVC", PROPERTY_ARG_FLAG, "1"},
        {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    return definePropertyTable(rows);
}

extern "C" int dvcInit(void)
{
    int value = 0;
    if (!lumo::monitor::ReadIntProperty("IgnoreUnmatchedDVC", value, true)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Could not get ignoreunmatcheddvc option");
        return STEP_FAILED;
    }
    // The setting is held both in this global and behind dvcSetIgnoreUnmatched; change them
    // together or the two will disagree.
    ignoreUnmatchedDvc = value;
    dvcSetIgnoreUnmatched(value);
    return STEP_OK;
}

extern "C" int dvcTerm(void) { return STEP_OK; }

// ---- identifier checksum ----

extern "C" int identChecksumDefine(void)
{
    static const PropertyTableRow rows[] = {
        {"IdentifierChecksumFields", 2, "", "-identifierchecksumfields",
         "Identifier fields used in the generation of the checksum", PROPERTY_ARG_OPTION, nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    return definePropertyTable(rows);
}

extern "C" int identChecksumInit(void)
{
    OwnedText value;
    if (!lumo::monitor::ReadStringProperty("IdentifierChecksumFields", value) || !value)
        return STEP_PROPERTY_READ;
    // The old string goes only after the new one has been read, so a failed read keeps the
    // previous value. release() hands the buffer to the global, which then has to be freed here or
    // in identChecksumTerm.
    std::free(identifierChecksumFields);
    identifierChecksumFields = value.release();
    return STEP_OK;
}

extern "C" int identChecksumTerm(void)
{
    std::free(identifierChecksumFields);
    // Resetting to null makes a second term, or a later init, free a null pointer, which does
    // nothing.
    identifierChecksumFields = nullptr;
    return STEP_OK;
}

// ---- output directory ----

extern "C" int outputDefine(void)
{
    const char *home = LumoZepGetCORVAHOME();
    // A home of "/opt/x" gives "/opt/x/var/vdx"; a null home gives "/var/vdx".
    const std::string directory = std::string(home != nullptr ? home : "") + "/var/vdx";
    // Not static like the other tables, because a row points into `directory`, which ends with
    // this call.
    const PropertyTableRow rows[] = {
        {"OutputDirectory", 2, directory.c_str(), "-outputdirectory",
         "Directory where results are going to be saved", PROPERTY_ARG_OPTION, nullptr},
        {"OutputResult", 1, "0", "-outputresult", "Turn on output results to OutputDirectory",
         PROPERTY_ARG_FLAG, "1"},
        {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    return definePropertyTable(rows);
}

extern "C" int outputInit(void) { return STEP_OK; }

extern "C" int outputTerm(void) { return STEP_OK; }
