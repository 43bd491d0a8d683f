// What the rest of the page uses of the native side: typed commands and events, the
// records they carry, the system's name and the text of a rejection.
export * from './commands';
export { systemPlatform } from './platform';
export * from './types';
export { BRIDGE_MISSING_TEXT, rejectionText } from './bridge';
