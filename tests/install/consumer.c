/* An application of the installed libraries: built once with pkg-config and
 * once with find_package(Quarvex). It looks for an instrument and computes a
 * spectrum, and touches the SDK and the drawing layer so that all three link.
 * Exit status 0 when every check holds. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "pelorin.h"
#include "quarvex.h"
#include "quarvex_port.h"
#include "qvxgdi.h"

static int failures = 0;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    /* No instrument is attached in the test: the search fails and says why. */
    const uint16_t found = dsoSearchDevice(0);
    const char *why = QuarvexLastOpenError();
    printf("dsoSearchDevice(0) = %u%s%s\n", found, found ? "" : ": ", found ? "" : why);
    check(found == 0 || found == 1, "dsoSearchDevice returns 0 or 1");
    check(found == 1 || why[0] != '\0', "a failed search leaves a reason");

    /* A constant level of one division (1 V at 1 V/div) gives 2 V in bin 0. */
    FftSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.WindowKind = 0;
    settings.Points = 4;
    settings.VoltsPerDivision = 1.0;
    const uint32_t zero_level = 128; /* code 127 is 0 V */
    uint16_t samples[8];
    for (int i = 0; i < 8; ++i)
        samples[i] = 127 + 32;
    double spectrum[4] = {-1, -1, -1, -1};
    const uint16_t fft = dsoFFT(&settings, samples, zero_level, spectrum);
    printf("dsoFFT = %u, bins %g %g %g %g\n", fft, spectrum[0], spectrum[1], spectrum[2], spectrum[3]);
    check(fft == 1, "dsoFFT returns 1");
    check(fabs(spectrum[0] - 2.0) < 1e-9, "bin 0 holds twice the level");
    check(fabs(spectrum[1]) < 1e-9 && fabs(spectrum[2]) < 1e-9 && fabs(spectrum[3]) < 1e-9, "the other bins are empty");

    /* The SDK's export directory and a drawing context. */
    check(PelorinProcByName("sdSearchDevice") != NULL, "Pelorin exports sdSearchDevice");
    HDC dc = qvxgdi_create_image(8, 8, 0x000000);
    check(dc != NULL, "qvxgdi_create_image gives a context");
    if (dc)
        qvxgdi_destroy(dc);

    return failures ? 1 : 0;
}
