/*
 * Gives replay code a table from corpus name to entry function, so it can pick a target at run
 * time and call it with the bytes of one seed. The C declarations must match what
 * ZORVAN_FUZZ_ENTRY generates when ZORVAN_FUZZ_REPLAY is set; without that macro each target
 * defines LLVMFuzzerTestOneInput instead, and these symbols do not exist. Targets replayed in one
 * process share its scratch folder and state singleton, and some keep static fixtures between
 * calls, so an input can meet what an earlier one set up.
 */
#pragma once
// The entry points of the replay library (ZORVAN_FUZZ_REPLAY), by the name
// of their seed corpus folder below fuzz/corpus. A new target adds its line
// here, its source and corpus folder, and its name in fuzz/CMakeLists.txt.

#include <cstddef>
#include <cstdint>

extern "C" {
// C linkage keeps the symbol name unmangled, so a declaration here and its definition in the
// target source meet by name alone. A name that differs from the macro argument still compiles,
// but fails at link time once the table takes its address.
int ZorvanFuzz_startup_config(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_variable_storage(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_user_frames(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_kinematic_robot_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_qtx_bus_section(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_qtx_receive(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_tool_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_xml_helpers(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_base64_credentials(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_path_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_project_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_cri_config_rows(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_cri_rows(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_canopen_answers(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_canopen_bus_section(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_canopen_receive(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_canopen_parameter_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_platform_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_sensor_replies(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_lidar_nodes(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_serial_sensors(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_image_bitmap(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_audio_configuration(const std::uint8_t* data, std::size_t size);
// Writes the bytes as zvapp.xml and loads that folder. One static manager serves all calls, so an
// app that loads is unloaded again by the name it reports, and the next input does not find it
// registered.
int ZorvanFuzz_app_description(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_smart_camera_receive(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_binpicking_receive(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_mission_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_scan_features(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_line_map_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_occupancy_grid_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_navigation_config(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_app_ui(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_package_listing(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_track_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_sound_file(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_speech_text(const std::uint8_t* data, std::size_t size);
// The first byte modulo 27 picks the call: 30 gives 3, SetIOState, and 26 falls to the action
// stream. Empty input returns before the fixture is touched.
int ZorvanFuzz_app_requests(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_usb_camera_frames(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_mqtt_message(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_mqtt_packet_bounds(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_mqtt_library_connect(const std::uint8_t* data, std::size_t size);
// The abort handler for signals is installed on the first call, even an empty one, and stays for
// the process. For a number, the accepted value must print back as the same text: "12" passes,
// while "012" taken as 12 would abort.
int ZorvanFuzz_app_process_records(const std::uint8_t* data, std::size_t size);
int ZorvanFuzz_condition_text(const std::uint8_t* data, std::size_t size);
}

namespace ZorvanFuzz {

struct ReplayTarget {
    const char* name;
    // Bytes are passed as pointer and length without a terminator, and size may be 0, so an entry
    // has to check size before it reads data[0].
    int (*entry)(const std::uint8_t* data, std::size_t size);
};

// Being inline, the table is one object however many sources include it. It has no end marker, so
// walk it by its array size. The compiler rejects an undeclared function here, but does not notice
// a declared target left out or a name string that differs from its function.
inline constexpr ReplayTarget ReplayTargets[] = {
    {"startup_config", ZorvanFuzz_startup_config},
    {"variable_storage", ZorvanFuzz_variable_storage},
    {"user_frames", ZorvanFuzz_user_frames},
    {"kinematic_robot_file", ZorvanFuzz_kinematic_robot_file},
    {"qtx_bus_section", ZorvanFuzz_qtx_bus_section},
    {"qtx_receive", ZorvanFuzz_qtx_receive},
    {"tool_file", ZorvanFuzz_tool_file},
    {"xml_helpers", ZorvanFuzz_xml_helpers},
    {"base64_credentials", ZorvanFuzz_base64_credentials},
    {"path_file", ZorvanFuzz_path_file},
    {"project_file", ZorvanFuzz_project_file},
    {"cri_config_rows", ZorvanFuzz_cri_config_rows},
    {"cri_rows", ZorvanFuzz_cri_rows},
    {"canopen_answers", ZorvanFuzz_canopen_answers},
    {"canopen_bus_section", ZorvanFuzz_canopen_bus_section},
    {"canopen_receive", ZorvanFuzz_canopen_receive},
    {"canopen_parameter_file", ZorvanFuzz_canopen_parameter_file},
    {"platform_file", ZorvanFuzz_platform_file},
    {"sensor_replies", ZorvanFuzz_sensor_replies},
    {"lidar_nodes", ZorvanFuzz_lidar_nodes},
    {"serial_sensors", ZorvanFuzz_serial_sensors},
    {"image_bitmap", ZorvanFuzz_image_bitmap},
    {"audio_configuration", ZorvanFuzz_audio_configuration},
    {"app_description", ZorvanFuzz_app_description},
    {"smart_camera_receive", ZorvanFuzz_smart_camera_receive},
    {"binpicking_receive", ZorvanFuzz_binpicking_receive},
    {"mission_file", ZorvanFuzz_mission_file},
    {"scan_features", ZorvanFuzz_scan_features},
    {"line_map_file", ZorvanFuzz_line_map_file},
    {"occupancy_grid_file", ZorvanFuzz_occupancy_grid_file},
    {"navigation_config", ZorvanFuzz_navigation_config},
    {"app_ui", ZorvanFuzz_app_ui},
    {"package_listing", ZorvanFuzz_package_listing},
    {"track_file", ZorvanFuzz_track_file},
    {"sound_file", ZorvanFuzz_sound_file},
    {"speech_text", ZorvanFuzz_speech_text},
    {"app_requests", ZorvanFuzz_app_requests},
    {"usb_camera_frames", ZorvanFuzz_usb_camera_frames},
    {"mqtt_message", ZorvanFuzz_mqtt_message},
    {"mqtt_packet_bounds", ZorvanFuzz_mqtt_packet_bounds},
    {"mqtt_library_connect", ZorvanFuzz_mqtt_library_connect},
    {"app_process_records", ZorvanFuzz_app_process_records},
    {"condition_text", ZorvanFuzz_condition_text},
};

} // namespace ZorvanFuzz
