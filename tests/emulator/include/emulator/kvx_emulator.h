/* C entry point of the emulated instrument, for test programs that use only the C API. */
#ifndef KVX_EMULATOR_H
#define KVX_EMULATOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the USB back end with a bus holding one emulated instrument.
   family: 0 (300 family) or 1 (500/600 family); serial/model may be NULL for defaults;
   usb3: 0 makes the instrument report a USB 2 link. Returns 0. */
int kvx_emulator_install(int family, const char* serial, const char* model, int usb3);
/* Temperature in degrees C that the installed instrument's board thermometers answer
   (25 unless set). Returns 0, or -1 without an installed instrument. */
int kvx_emulator_set_board_temperature(double celsius);
/* Board revision the installed instrument reports (takes effect at the next connect).
   Returns 0, or -1 without an installed instrument. */
int kvx_emulator_set_board_revision(int revision);
/* Restores the previous USB back end. */
void kvx_emulator_uninstall(void);

#ifdef __cplusplus
}
#endif

#endif
