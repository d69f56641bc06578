/// Clock set-up run by the reset handler before the statics are initialised.
#pragma once

extern "C" void SystemInit(void);
