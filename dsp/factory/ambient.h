#pragma once
// The ambient loops that close the library: dusty vinyl, radio static, tape
// hum, brown noise, heavy rain, storm wind and hall air, built from the
// texture blocks. The list is declared in library.h.

#include "dsp/factory/maths.h"

namespace dsp::factory::ambient {

Channels vinyl_dusty();
Channels radio_static();
Channels tape_hum();
Channels brown_noise();
Channels heavy_rain();
Channels storm_wind();
Channels hall_air();

}  // namespace dsp::factory::ambient
