# Camera images, the camera registry and the network camera clients, each beside the bare libraries or
# calls it is built on (zlib, libjpeg, OpenSSL's Base64).
zorvan_bench(bench_vision_image LIBS zorvan_vision zorvan_test_support OpenSSL::Crypto)
zorvan_bench(bench_vision_registry LIBS zorvan_vision zorvan_test_support)
zorvan_bench(bench_vision_smart_camera LIBS zorvan_vision zorvan_test_support)
zorvan_bench(bench_vision_binpicking LIBS zorvan_vision zorvan_test_support)
# The cloud client's publish against a local mosquitto, beside bare Paho.
zorvan_bench(bench_vision_mqtt LIBS zorvan_vision zorvan_test_support)
# The cloud client's broker relay on a loopback echo, beside the echo reached directly.
zorvan_bench(bench_vision_mqtt_relay LIBS zorvan_vision)
# The USB camera's frame and poll on a scripted device, beside bare libjpeg.
zorvan_bench(bench_vision_usb LIBS zorvan_vision zorvan_test_support)
# The cloud telemetry's pass and error translation, beside publication to a local mosquitto and std::regex.
zorvan_bench(bench_vision_telemetry LIBS zorvan_vision zorvan_test_support)
# The CameraTrigger and Camera commands' calls on a smart camera busy receiving pictures, beside the same
# calls on one that is not running.
zorvan_bench(bench_vision_camera_trigger LIBS zorvan_vision zorvan_programs)
