// The tray's pictures and words: icon resource ids, the rule from a
// station's status to its icon, the icon images (drawn, so they stay sharp
// at every tray size), and the general icon's tips.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <cstdint>

#include "records/IKMSSMain.h"

namespace kss {

enum IconResource : int {
    IDI_PROGRAM = 107,
    IDI_SMALL = 108,
    IDI_INITIALIZING = 130,
    IDI_SPARE_131 = 131,
    IDI_FAILED = 132,
    IDI_READY = 133,
    IDI_SPARE_134 = 134,
    IDI_ATTACHED = 135,
    IDI_KEY_ACTIVE = 136,
    IDI_OTHER = 137,
    IDI_DISCONNECTED = 138,
};

// Tray icon ids: the general icon, and the icon of station n at GENERAL + n.
constexpr int TRAY_ID_GENERAL = 26418;

// General-icon tip strings.
enum TipId : uint32_t {
    IDS_TIP_PLUG_IN = 149,
    IDS_TIP_START_SERVICE = 150,
    IDS_TIP_LIST_ONLY = 151,
};

// The icon resource for a station's status.
int iconForStatus(const StationStatus& status);

// The image of an icon resource drawn at `size` pixels; a null pixmap for an
// id that has no image.
QPixmap iconPixmap(int resource, int size);
// The icon with its images at the usual tray and list sizes.
QIcon iconFor(int resource);

// A general tip (English in every language); empty for an unknown id.
QString generalTip(uint32_t id);

} // namespace kss
