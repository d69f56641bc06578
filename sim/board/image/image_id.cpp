// The host firmware image is made of the firmware layers alone (linked in
// whole); this file only names the image for tools that inspect a loaded copy.
extern "C" {
extern const char wexra_firmware_image_id[];
const char wexra_firmware_image_id[] = "wexra-bridge host firmware image";
}
