// The placeholder page's script: the archive's article count through the shell bridge, kept
// current on "archive-changed", and the application's version in the footer.
const bridge = window.__velmorin;
const count = document.getElementById('count');

async function showCount() {
  try {
    const rows = await bridge.invoke('query', {
      sql: 'SELECT count(*) AS n FROM articles',
      params: [],
    });
    count.textContent = String(rows[0].n);
    count.dataset.state = 'ready';
  } catch (error) {
    count.textContent = String(error);
    count.dataset.state = 'failed';
  }
}

const handler = bridge.transformCallback(() => showCount());
await bridge.invoke('event:listen', { event: 'archive-changed', target: { kind: 'Any' }, handler });
await showCount();
bridge.invoke('app:version').then(
  (version) => {
    document.querySelector('.app-version').textContent = version;
  },
  () => {},
);
