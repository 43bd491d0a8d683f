import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, installBridge, installServer, removeBridge, removeServer, type FakeBridge } from '../test/fakes';
import { defaultSettings, type VpnSettings } from '../native';
import { useSettingsStore, withProcessAdded, withProcessRemoved } from '../store/settings';
import { SettingsPanel } from './SettingsPanel';

let bridge: FakeBridge;
let stored: VpnSettings;

beforeEach(() => {
  stored = { ...defaultSettings, updater_check_on_start: false };
  bridge = installBridge({
    vpn_get_settings: () => stored,
    vpn_set_settings: () => null,
  });
  // The hosted account sections ask the service; their answers do not matter here.
  installServer();
});

afterEach(() => {
  removeServer();
  removeBridge();
});

async function renderPanel(settings: Partial<VpnSettings> = {}) {
  stored = { ...stored, ...settings };
  const view = render(<SettingsPanel />);
  await screen.findByRole('heading', { level: 2, name: 'Настройки' });
  return view;
}

const saves = () => bridge.calls.filter((c) => c.cmd === 'vpn_set_settings').map((c) => c.args?.settings as VpnSettings);
const lastSave = () => saves().at(-1)!;
const toggle = (label: string) => screen.getByLabelText(label, { exact: false }) as HTMLInputElement;
const entryField = () => screen.getByPlaceholderText('Название программы') as HTMLInputElement;
const shownEntries = (container: HTMLElement) =>
  [...container.querySelectorAll('.process-item > span')].map((el) => el.textContent);

function typeEntry(text: string, via: 'button' | 'enter' = 'button') {
  fireEvent.change(entryField(), { target: { value: text } });
  if (via === 'enter') fireEvent.keyDown(entryField(), { key: 'Enter' });
  else fireEvent.click(screen.getByRole('button', { name: 'Добавить' }));
}

describe('withProcessAdded / withProcessRemoved', () => {
  it.each<[string[], string, string[] | null]>([
    [[], '  telegram  ', ['telegram']],
    [[], '   ', null],
    [['C:\\Apps\\App.exe'], 'App', null],
    [['C:\\Apps\\App.exe'], 'D:/other/APP.EXE', ['C:\\Apps\\App.exe', 'D:/other/APP.EXE']],
    [['C:\\Apps\\App.exe'], 'app', ['C:\\Apps\\App.exe', 'app']],
    [['steam'], 'C:\\Games\\steam.exe', null],
  ])('adding to %j the text %j gives %j', (list, text, result) => {
    expect(withProcessAdded(list, text)).toEqual(result);
  });

  it('removes only the given position', () => {
    expect(withProcessRemoved(['a', 'b', 'a'], 2)).toEqual(['a', 'b']);
  });
});

describe('SettingsPanel', () => {
  it('shows only "Загрузка настроек…" until the settings arrive', async () => {
    const { container } = render(<SettingsPanel />);
    expect(container.querySelector('.settings-panel')?.textContent).toBe('Загрузка настроек…');
    await screen.findByText('Настройки');
  });

  it('shown again, starts from the loading text and reads the record afresh', async () => {
    const first = await renderPanel({ kill_switch: true });
    first.unmount();
    // What the next panel's first frame draws, before it opens the store.
    expect(useSettingsStore.getState().loading).toBe(true);
    stored = { ...stored, kill_switch: false };
    const { container } = render(<SettingsPanel />);
    expect(container.querySelector('.settings-panel')?.textContent).toBe('Загрузка настроек…');
    await screen.findByText('Настройки');
    expect(toggle('Защита при обрыве').checked).toBe(false);
    expect(bridge.commands().filter((c) => c === 'vpn_get_settings')).toHaveLength(2);
  });

  it('draws the three switches from the record, with the split section hidden while off', async () => {
    const { container } = await renderPanel({ kill_switch: true });
    expect(toggle('Защита при обрыве').checked).toBe(true);
    expect(toggle('Запускать с Windows').checked).toBe(false);
    expect(toggle('Исключения приложений').checked).toBe(false);
    expect([...container.querySelectorAll('.toggle-label')].map((el) => el.textContent)).toEqual([
      'Защита при обрыве',
      'Запускать с Windows',
      'Исключения приложений',
    ]);
    expect(screen.getByText('Если VPN внезапно отключится, интернет будет заблокирован, пока вы не отключите защиту.')).toBeTruthy();
    expect(container.querySelector('.split-section')).toBeNull();
    expect(container.querySelector('.update-panel')).not.toBeNull();
  });

  // The autostart entry is the system's own: a Windows Run entry, an XDG autostart file elsewhere.
  it.each<[string, (answer: ReturnType<typeof deferred<string>>) => void, string]>([
    ['Windows', (answer) => answer.resolve('windows'), 'Запускать с Windows'],
    ['Linux', (answer) => answer.resolve('linux'), 'Запускать при входе в систему'],
    ['a host that cannot tell', (answer) => answer.reject('command app_platform not found'), 'Запускать с Windows'],
  ])('names the autostart switch for %s, once the system is known', async (_case, settle, label) => {
    const platform = deferred<string>();
    bridge.handle({ app_platform: () => platform.promise });
    const { container } = render(<SettingsPanel />);
    // The settings have arrived; the switches wait for the system's name, so no caption changes.
    await waitFor(() => expect(bridge.commands()).toContain('vpn_get_settings'));
    await act(async () => {});
    expect(container.querySelector('.toggle-row')).toBeNull();

    await act(async () => settle(platform));
    expect([...container.querySelectorAll('.toggle-label')].map((el) => el.textContent)[1]).toBe(label);
    fireEvent.click(toggle(label));
    expect(lastSave()).toEqual({ ...stored, autostart_enabled: true });
  });

  it('saves the whole record, updater_check_on_start as received, and shows "Сохранение…" while out', async () => {
    let finish!: (v: null) => void;
    bridge.handle({ vpn_set_settings: () => new Promise((r) => (finish = r)) });
    await renderPanel();
    fireEvent.click(toggle('Запускать с Windows'));

    expect(await screen.findByText('Сохранение…')).toBeTruthy();
    expect(saves()).toEqual([{ ...stored, autostart_enabled: true }]);
    finish(null);
    await waitFor(() => expect(screen.queryByText('Сохранение…')).toBeNull());
  });

  it('keeps the new state after a rejected save and shows the rejection', async () => {
    bridge.handle({ vpn_set_settings: () => Promise.reject('Отказано в доступе. (os error 5)') });
    await renderPanel();
    fireEvent.click(toggle('Защита при обрыве'));
    expect(await screen.findByText('Отказано в доступе. (os error 5)')).toBeTruthy();
    expect(toggle('Защита при обрыве').checked).toBe(true);
  });

  it('shows a failed read and builds the next change on the defaults', async () => {
    bridge.handle({ vpn_get_settings: () => Promise.reject('settings lock poisoned') });
    render(<SettingsPanel />);
    expect(await screen.findByText('settings lock poisoned')).toBeTruthy();
    fireEvent.click(toggle('Защита при обрыве'));
    expect(lastSave()).toEqual({ ...defaultSettings, kill_switch: true });
  });
});

describe('split tunnelling', () => {
  it('switching it off hides the section but keeps the mode and list in the record', async () => {
    const { container } = await renderPanel({
      split_tunnel_enabled: true,
      split_tunnel_mode: 'include',
      split_tunnel_processes: ['chrome.exe'],
    });
    expect(container.querySelector('.split-section')).not.toBeNull();
    fireEvent.click(toggle('Исключения приложений'));
    expect(container.querySelector('.split-section')).toBeNull();
    expect(lastSave()).toMatchObject({
      split_tunnel_enabled: false,
      split_tunnel_mode: 'include',
      split_tunnel_processes: ['chrome.exe'],
    });
  });

  it('mode buttons change the mode, and a click on the selected one saves again', async () => {
    await renderPanel({ split_tunnel_enabled: true });
    const exclude = screen.getByRole('button', { name: /Исключить/ });
    const include = screen.getByRole('button', { name: /Только выбранные/ });
    expect(exclude.className).toBe('mode-btn mode-btn--active');
    expect(within(include).getByText('Только они через VPN').className).toBe('muted mode-btn-hint');

    fireEvent.click(exclude);
    fireEvent.click(include);
    expect(saves().map((s) => s.split_tunnel_mode)).toEqual(['exclude', 'include']);
    expect(include.className).toBe('mode-btn mode-btn--active');
    expect(exclude.className).toBe('mode-btn');
  });

  it('adds typed names trimmed, by button and by Enter, and refuses a duplicate display name', async () => {
    const { container } = await renderPanel({ split_tunnel_enabled: true });
    expect(screen.getByText('Список пуст')).toBeTruthy();

    typeEntry('  Telegram ');
    typeEntry('C:\\Apps\\App.exe', 'enter');
    expect(shownEntries(container)).toEqual(['Telegram', 'App']);
    expect(lastSave().split_tunnel_processes).toEqual(['Telegram', 'C:\\Apps\\App.exe']);
    expect(entryField().value).toBe('');

    typeEntry('App');
    expect(entryField().value).toBe('App');
    typeEntry('   ');
    expect(saves()).toHaveLength(2);

    typeEntry('app');
    expect(shownEntries(container)).toEqual(['Telegram', 'App', 'app']);
  });

  it('stores the full path chosen in the file dialog and does nothing on cancel', async () => {
    const answers: (string | null)[] = [null, 'C:\\Program Files\\Steam\\Steam.EXE'];
    bridge.handle({ 'plugin:dialog|open': () => answers.shift() });
    const { container } = await renderPanel({ split_tunnel_enabled: true });

    fireEvent.click(screen.getByRole('button', { name: 'Обзор' }));
    await waitFor(() => expect(answers).toHaveLength(1));
    expect(saves()).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Обзор' }));
    await waitFor(() => expect(shownEntries(container)).toEqual(['Steam']));
    expect(lastSave().split_tunnel_processes).toEqual(['C:\\Program Files\\Steam\\Steam.EXE']);
    expect(bridge.calls.find((c) => c.cmd === 'plugin:dialog|open')?.args).toEqual({
      title: 'Выберите программу',
      multiple: false,
      filters: [{ name: 'Программы', extensions: ['exe'] }],
    });
  });

  it('removes the entry at its own position, also among entries with the same name', async () => {
    const { container } = await renderPanel({
      split_tunnel_enabled: true,
      split_tunnel_processes: ['C:\\a\\game.exe', 'D:\\b\\game.exe', 'zoom'],
    });
    expect(shownEntries(container)).toEqual(['game', 'game', 'zoom']);

    fireEvent.click(screen.getAllByRole('button', { name: 'Удалить' })[1]);
    expect(saves()).toHaveLength(1);
    expect(lastSave().split_tunnel_processes).toEqual(['C:\\a\\game.exe', 'zoom']);
  });

  it('shows a long name in its own cut box whose tooltip holds the whole entry', async () => {
    const long = '/opt/Some Vendor/bin/a-program-with-a-very-long-name-that-does-not-fit-beside-its-button.exe';
    const { container } = await renderPanel({ split_tunnel_enabled: true, split_tunnel_processes: [long] });
    const name = container.querySelector('.process-item > span.process-name') as HTMLElement;
    expect(name.textContent).toBe('a-program-with-a-very-long-name-that-does-not-fit-beside-its-button');
    expect(name.title).toBe(long);
    expect(within(container.querySelector('.process-item') as HTMLElement).getByRole('button').textContent).toBe('Удалить');
  });
});
