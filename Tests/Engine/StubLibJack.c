/* A libjack that has none of libjack's functions: loaded in its place, it stands for a
   libjack the host cannot run devices with. */
int koStubLibJackHasNoJackFunctions = 1;
