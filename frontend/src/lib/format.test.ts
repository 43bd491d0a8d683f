import { describe, expect, it } from 'vitest';
import { exeBaseName, flagEmoji, formatDateLong, formatDeviceTime, platformLabel } from './format';

describe('flagEmoji', () => {
  it.each([
    ['DE', '🇩🇪'],
    ['de', '🇩🇪'],
    ['nL', '🇳🇱'],
    ['D', '🌐'],
    ['DEU', '🌐'],
    ['', '🌐'],
    [undefined, '🌐'],
    [null, '🌐'],
  ])('%s gives %s', (code, flag) => {
    expect(flagEmoji(code)).toBe(flag);
  });
});

describe('exeBaseName', () => {
  it.each([
    ['C:\\Program Files\\App\\App.EXE', 'App'],
    ['/opt/tools/game.exe', 'game'],
    ['C:\\mixed/dir\\Tool.Exe', 'Tool'],
    ['telegram', 'telegram'],
    ['archive.exe.bak', 'archive.exe.bak'],
    ['setup.exe.exe', 'setup.exe'],
    ['dir\\', ''],
  ])('%s gives %s', (entry, name) => {
    expect(exeBaseName(entry)).toBe(name);
  });
});

describe('platformLabel', () => {
  it.each([
    ['windows', 'Windows'],
    ['MacOS', 'macOS'],
    ['IOS', 'iOS'],
    ['web', 'Web'],
    ['BeOS', 'BeOS'],
    ['toString', 'toString'],
  ])('%s gives %s', (platform, label) => {
    expect(platformLabel(platform)).toBe(label);
  });
});

describe('dates', () => {
  it('writes the long Russian date, and nothing for a text that is no date', () => {
    expect(formatDateLong('2026-03-05T12:00:00Z')).toBe('5 марта 2026 г.');
    expect(formatDateLong('soon')).toBe('');
    expect(formatDateLong(undefined)).toBe('');
  });

  it('writes a device time with hours and minutes, and shows a text that is no date unchanged', () => {
    const text = formatDeviceTime('2026-03-05T09:07:00');
    expect(text).toMatch(/^5 мар\.? 2026( г\.)?,? 09:07$/);
    expect(formatDeviceTime('вчера')).toBe('вчера');
  });
});
