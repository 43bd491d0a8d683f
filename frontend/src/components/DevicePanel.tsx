import { useState } from 'react';
import { getDevices, unbindDevice, type Device } from '../api/account';
import { describeApiError } from '../api/client';
import { useLoad } from '../hooks/useLoad';
import { formatDeviceTime, platformLabel } from '../lib/format';
import { useVpnStore } from '../store/vpn';

function deviceTimeLine(device: Device): string {
  return device.last_seen
    ? `Было активно: ${formatDeviceTime(device.last_seen)}`
    : `Добавлено: ${formatDeviceTime(device.created_at)}`;
}

export function DevicePanel() {
  const {
    data: reply,
    loading,
    error,
    setError,
    reload,
  } = useLoad(getDevices, (err) => describeApiError(err, 'Не удалось загрузить устройства'));
  const [unbinding, setUnbinding] = useState<string | null>(null);

  const unbind = async (id: string) => {
    if (!window.confirm('Отвязать это устройство? Слот освободится сразу.')) return;
    setUnbinding(id);
    setError(null);
    try {
      let removed = false;
      try {
        await unbindDevice(id);
        removed = true;
      } catch (err) {
        setError(describeApiError(err, 'Не удалось отвязать устройство'));
      }
      if (removed) {
        // A connection panel held back by the device limit gets its servers now, binding this
        // device; the list read after it then shows that binding too.
        await useVpnStore.getState().deviceSlotFreed();
        await reload();
      }
    } finally {
      setUnbinding(null);
    }
  };

  let hint = 'Отвяжите старые слоты, чтобы подключить новое устройство.';
  if (reply && reply.max > 0) hint += ` Использовано: ${reply.used} / ${reply.max}.`;

  return (
    <div className="referral-section">
      <span className="label">Устройства</span>
      <p className="muted toggle-hint">{hint}</p>
      {loading && <p className="muted">Загрузка…</p>}
      {error !== null && <p className="vpn-error">{error}</p>}
      {reply && !loading &&
        (reply.devices.length === 0 ? (
          <p className="muted referral-meta">Нет привязанных устройств.</p>
        ) : (
          <ul className="device-panel-list">
            {reply.devices.map((device) => (
              <li className="device-panel-item" key={device.id}>
                <div className="device-panel-title">
                  <strong>{platformLabel(device.platform)}</strong>
                  {device.is_current && <span className="device-panel-badge">Это устройство</span>}
                </div>
                <p className="muted referral-meta">{deviceTimeLine(device)}</p>
                <button
                  type="button"
                  className="btn btn-ghost btn-sm"
                  disabled={unbinding === device.id}
                  onClick={() => void unbind(device.id)}
                >
                  Отвязать
                </button>
              </li>
            ))}
          </ul>
        ))}
    </div>
  );
}
