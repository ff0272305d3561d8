// SPDX-License-Identifier: Apache-2.0
/* A product whose check is in a plugin: the shared library built from consumer.c with
 * -DCONSUMER_LIBRARY, linked here. */
int consumer_main(int argc, char** argv);

int main(int argc, char** argv) { return consumer_main(argc, argv); }
